// The payload's XZ container, read before the exit from boot services: what
// can be found wrong without decoding is refused while the firmware can still
// report it and try its next boot option.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// What a payload's container shows, in the order the reading finds it.
enum payload_fault {
    PAYLOAD_SOUND = 0,
    PAYLOAD_TRUNCATED,        // shorter than a stream header and footer
    PAYLOAD_STREAM_HEADER,    // magic, flags or their CRC32
    PAYLOAD_STREAM_FOOTER,    // magic, CRC32, or flags other than the header's
    PAYLOAD_INDEX,            // its size in the footer, its fields, padding or CRC32
    PAYLOAD_BLOCK_HEADER,     // size, CRC32, flags, filters or padding
    PAYLOAD_BLOCK_SIZES,      // the blocks disagree with the index or do not fill the stream
    PAYLOAD_BLOCK_COUNT,      // the index counts other blocks than the stream holds
    PAYLOAD_SIZE_WORD,        // the index's uncompressed total is not the size word
};

// Reads the container of the XZ stream of length bytes at stream (the size
// word excluded): stream header, every block header, the block padding, the
// index and the stream footer with their CRC32s; the sizes must agree with
// each other and with length, and the uncompressed sizes the index records
// must add up to size_word. The compressed data and the block checks are
// left to the decoder. Accepts what the decoder accepts: check types none and
// CRC32, the filter chains LZMA2 and ARM + LZMA2, dictionary bytes up to 39.
payload_fault inspect_xz_payload(const uint8_t* stream, uint32_t length, uint32_t size_word);

// The image's own payload through inspect_xz_payload. A fault prints its
// "ERROR: ..." message and gives EFI_LOAD_ERROR; EFI_SUCCESS otherwise.
EFI_STATUS check_image_payload();
