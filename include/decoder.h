// The XZ stream decoder's interface, shared by the boot wrapper's XZ step and
// the decoder itself. The same declarations serve the image (32-bit ARM,
// freestanding) and the host builds of the tools and tests.
#pragma once

#include <stdint.h>

// The buffers of one decoder step. A step reads input[input_pos..input_len)
// and writes output[output_pos..output_len), advancing both positions.
struct decode_buffers {
    const uint8_t* input;
    uint32_t input_pos;
    uint32_t input_len;
    uint8_t* output;
    uint32_t output_pos;
    uint32_t output_len;
};

// Result of a decoder step. The value 2 is never produced.
enum decode_status : uint32_t {
    DECODE_CONTINUE = 0,
    DECODE_DONE = 1,
    DECODE_NO_MEMORY = 3,
    DECODE_WINDOW_LIMIT = 4,
    DECODE_NOT_XZ = 5,
    DECODE_UNSUPPORTED = 6,
    DECODE_CORRUPT = 7,
    DECODE_STALLED = 8,
};

enum decoder_mode : uint32_t {
    DECODER_MODE_ONE_SHOT = 0,
    DECODER_MODE_GROWING_WINDOW = 2,
};

struct stream_decoder_state;

// Fills the 256-entry CRC-32 table (reflected polynomial 0xEDB88320).
void build_crc32_table();
// Continues a CRC-32 over count bytes; started from 0 it is the plain CRC-32.
uint32_t crc32_accumulate(uint32_t crc, const uint8_t* bytes, uint32_t count);

// Takes the decoder's three state records from the arena (on 32-bit ARM
// 1,208 + 48 + 28,456 = 29,712 bytes, about 29 KiB), in one-shot mode also
// the branch filter's CRC-32 fold tables (20,480 bytes): 50,192 bytes of the
// image's 64 KiB arena in one-shot mode, 15,344 left. NULL when it is full,
// or for a mode this build does not decode: the image's build
// (XZ_ONE_SHOT_ONLY, xz/xz_internal.h) has the one-shot mode only.
// The 1 KiB CRC-32 table of build_crc32_table lies in bss, not in the arena.
stream_decoder_state* create_stream_decoder(decoder_mode mode, uint32_t win_size_max);
decode_status step_stream_decoder(stream_decoder_state* state, decode_buffers* buffers);
void restart_stream_decoder(stream_decoder_state* state);
// Releases every arena block the decoder holds.
void destroy_stream_decoder(stream_decoder_state* state);
