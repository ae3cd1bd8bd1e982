// liblzma as the reference: encoding with the xz command line or the library,
// decoding with lzma_stream_buffer_decode.
#pragma once

#include <lzma.h>

#include <string>

#include "payloads.h"

namespace xztest {

// Runs `xz --format=xz <options> -c` over data and returns the stream; empty
// when xz failed.
bytes xz_cli_encode(const bytes& data, const std::string& options);

// Encodes with the library: preset (| LZMA_PRESET_EXTREME), check, ARM
// filter, dictionary size (0: the preset's).
bytes lzma_lib_encode(const bytes& data, uint32_t preset, lzma_check check, bool arm, uint32_t dict_size);

struct reference_result {
    lzma_ret ret;
    size_t in_pos;
    bytes out;
};

// One .xz stream decoded by lzma_stream_buffer_decode into at most out_cap
// bytes.
reference_result lzma_reference_decode(const uint8_t* in, size_t in_len, size_t out_cap,
                                       const lzma_allocator* allocator = nullptr);

// The payload as the image carries it: the stream, then the decoded size as a
// 32-bit little-endian word.
bytes with_size_word(const bytes& stream, uint32_t size);

}  // namespace xztest
