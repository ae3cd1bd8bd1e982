// liblzma as the reference: encoding with the xz command line or the library,
// decoding with lzma_stream_buffer_decode.
#pragma once

#include <lzma.h>

#include <string>

#include "payloads.h"

namespace xztest {

// A liblzma filter chain of the form this decoder reads: the ARM branch filter
// when arm is set, then LZMA2 with the given options, then the terminator.
struct filter_chain {
    lzma_filter filters[3];
};

inline filter_chain lzma2_filter_chain(lzma_options_lzma* opt, bool arm) {
    filter_chain c;
    int n = 0;
    if (arm) {
        c.filters[n++] = {LZMA_FILTER_ARM, nullptr};
    }
    c.filters[n++] = {LZMA_FILTER_LZMA2, opt};
    c.filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    return c;
}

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
