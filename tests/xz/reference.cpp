/*
 * Wraps the xz command and liblzma to make .xz streams and to decode them for comparison. The
 * encoders signal failure with an empty result, which no valid stream can be; the decoder passes
 * on liblzma's own status.
 */
#include "reference.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace xztest {

bytes xz_cli_encode(const bytes& data, const std::string& options) {
    char in_path[] = "/tmp/xztest-in-XXXXXX";
    const int fd = mkstemp(in_path);
    if (fd < 0) {
        return {};
    }
    FILE* f = fdopen(fd, "wb");
    const bool written = fwrite(data.data(), 1, data.size(), f) == data.size();
    // Closing flushes the data, which must be in the file before xz opens it by name.
    fclose(f);
    bytes out;
    if (written) {
        const std::string cmd = "xz --format=xz " + options + " -c " + in_path;
        FILE* p = popen(cmd.c_str(), "r");
        if (p != nullptr) {
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
                out.insert(out.end(), buf, buf + n);
            }
            // A failed xz may already have printed part of a stream, so that output is dropped.
            if (pclose(p) != 0) {
                out.clear();
            }
        }
    }
    unlink(in_path);
    return out;
}

bytes lzma_lib_encode(const bytes& data, uint32_t preset, lzma_check check, bool arm, uint32_t dict_size) {
    lzma_options_lzma opt;
    // lzma_lzma_preset returns true when the preset is not supported.
    if (lzma_lzma_preset(&opt, preset)) {
        return {};
    }
    if (dict_size != 0) {
        opt.dict_size = dict_size;
    }
    filter_chain chain = lzma2_filter_chain(&opt, arm);
    bytes out(lzma_stream_buffer_bound(data.size()));
    size_t out_pos = 0;
    if (lzma_stream_buffer_encode(chain.filters, check, nullptr, data.data(), data.size(), out.data(), &out_pos,
                                  out.size()) != LZMA_OK) {
        return {};
    }
    out.resize(out_pos);
    return out;
}

reference_result lzma_reference_decode(const uint8_t* in, size_t in_len, size_t out_cap,
                                       const lzma_allocator* allocator) {
    reference_result r;
    r.out.resize(out_cap);
    r.in_pos = 0;
    size_t out_pos = 0;
    // The largest value turns the memory limit off.
    uint64_t memlimit = UINT64_MAX;
    r.ret = lzma_stream_buffer_decode(&memlimit, 0, allocator, in, &r.in_pos, in_len, r.out.data(), &out_pos,
                                      out_cap);
    // liblzma advances the positions only on success, so a failed decode leaves out empty and
    // in_pos 0.
    r.out.resize(out_pos);
    return r;
}

bytes with_size_word(const bytes& stream, uint32_t size) {
    bytes p = stream;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: size 0x1234 is appended as 34 12 00 00.
        p.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    return p;
}

}  // namespace xztest
