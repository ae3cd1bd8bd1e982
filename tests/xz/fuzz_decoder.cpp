// libFuzzer target, differential against liblzma.
//
// Input byte 0 chooses the form:
//  - bit 7 clear: bytes 2.. are raw LZMA2 data. liblzma's raw decoder tells
//    where the data ends and what it decodes to; a valid .xz container is
//    built around it (check, declared sizes, ARM filter and dictionary from
//    bytes 0 and 1), so the fuzzer reaches the chunk parser and the LZMA
//    decoder with every CRC right.
//  - bit 7 set: bytes 1.. are a whole .xz stream; the stream header's CRC32
//    and the first block header's are fixed up so that the header fields get
//    explored.
// Both decoders run on the result. This decoder runs in one-shot mode and in
// growing-window mode with input and output split into pieces. Findings are
// aborts: a DONE that liblzma does not share (beyond the deliberate
// differences), a liblzma success that this decoder refuses, different
// bytes, or a different end position.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "decoder.h"
#include "host_arena.h"
#include "image_layout.h"
#include "reference.h"
#include "stream_builder.h"
#include "xz_internal.h"

// The byte-wise build must reach the decoder with its word paths off.
#if defined(XZ_FORCE_BYTEWISE)
static_assert(XZ_WORD_ACCESS == 0, "XZ_FORCE_BYTEWISE leaves the word-at-a-time paths on");
#endif

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t OUT_CAP = 256 << 10;
constexpr uint32_t WINDOW_MAX = 2u << 20;

using xztest::put_le32;
using xztest::put_multibyte;

uint32_t dict_size_of(uint8_t b) { return (2u + (b & 1u)) << (b / 2 + 11); }

// Wraps raw LZMA2 data into a stream.
bytes build_container(const uint8_t* data, size_t size) {
    const uint8_t flags = data[0];
    const bool arm = flags & 1;
    const uint8_t check = (flags & 2) ? 1 : 0;
    const uint8_t dict_byte = data[1] % 19;  // up to 2 MiB
    const uint8_t* raw = data + 2;
    const size_t raw_len = size - 2;

    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = dict_size_of(dict_byte);
    xztest::filter_chain chain = xztest::lzma2_filter_chain(&opt, arm);
    static uint8_t* const out = new uint8_t[OUT_CAP];
    size_t in_pos = 0;
    size_t out_pos = 0;
    const lzma_ret r = lzma_raw_buffer_decode(chain.filters, nullptr, raw, &in_pos, raw_len, out, &out_pos, OUT_CAP);
    const size_t used = r == LZMA_OK ? in_pos : raw_len;

    bytes s = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, check};
    put_le32(&s, lzma_crc32(s.data() + 6, 2, 0));
    bytes h = {0, static_cast<uint8_t>((arm ? 0x01 : 0) | ((flags & 4) ? 0x40 : 0) | ((flags & 8) ? 0x80 : 0))};
    if (flags & 4) {
        put_multibyte(&h, used);
    }
    if (flags & 8) {
        put_multibyte(&h, out_pos);
    }
    if (arm) {
        h.push_back(0x07);
        h.push_back(0x00);
    }
    h.push_back(0x21);
    h.push_back(0x01);
    h.push_back(dict_byte);
    while (h.size() % 4 != 0) {
        h.push_back(0);
    }
    h[0] = static_cast<uint8_t>(h.size() / 4);
    put_le32(&h, lzma_crc32(h.data(), h.size(), 0));
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), raw, raw + used);
    while (s.size() % 4 != 0) {
        s.push_back(0);
    }
    if (check) {
        put_le32(&s, lzma_crc32(out, out_pos, 0) ^ ((flags & 0x10) ? 1 : 0));
    }
    const size_t index_at = s.size();
    s.push_back(0);
    put_multibyte(&s, 1);
    put_multibyte(&s, h.size() + used + (check ? 4 : 0));
    put_multibyte(&s, out_pos);
    while (s.size() % 4 != 0) {
        s.push_back(0);
    }
    const uint32_t index_size = static_cast<uint32_t>(s.size() - index_at);
    put_le32(&s, lzma_crc32(s.data() + index_at, index_size, 0));
    bytes f;
    put_le32(&f, index_size / 4);
    f.push_back(0);
    f.push_back(check);
    put_le32(&s, lzma_crc32(f.data(), f.size(), 0));
    s.insert(s.end(), f.begin(), f.end());
    s.push_back('Y');
    s.push_back('Z');
    if (flags & 0x20) {  // the size word, or other data, after the stream
        put_le32(&s, static_cast<uint32_t>(out_pos));
    }
    return s;
}

bytes fix_up_stream(const uint8_t* data, size_t size) {
    bytes s(data + 1, data + size);
    if (s.size() >= 12) {
        const uint32_t crc = lzma_crc32(s.data() + 6, 2, 0);
        for (int i = 0; i < 4; ++i) {
            s[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
        }
        if (s.size() > 12 && s[12] != 0) {
            const size_t len = (s[12] + 1u) * 4;
            if (s.size() >= 12 + len) {
                const uint32_t hc = lzma_crc32(s.data() + 12, len - 4, 0);
                for (int i = 0; i < 4; ++i) {
                    s[12 + len - 4 + i] = static_cast<uint8_t>(hc >> (8 * i));
                }
            }
        }
    }
    return s;
}

// Deliberate difference: the first of an LZMA chunk's five priming bytes is
// never looked at here, while liblzma requires it to be 0. Zeroes it in every
// LZMA chunk of every block (walking the chunk headers), so that liblzma can
// judge the rest.
bytes zero_priming_bytes(const bytes& in) {
    bytes s = in;
    size_t p = 12;
    while (p < s.size() && s[p] != 0) {
        const size_t header = (s[p] + 1u) * 4;
        p += header;
        while (p < s.size()) {
            const uint8_t c = s[p];
            if (c == 0) {
                ++p;
                break;
            }
            if (c == 1 || c == 2) {
                if (p + 3 > s.size()) {
                    return s;
                }
                p += 3 + ((s[p + 1] << 8) | s[p + 2]) + 1;
                continue;
            }
            if (c < 0x80 || p + 5 > s.size()) {
                return s;
            }
            const size_t csize = ((s[p + 3] << 8) | s[p + 4]) + 1u;
            const size_t head = c >= 0xC0 ? 6 : 5;
            if (p + head < s.size()) {
                s[p + head] = 0;
            }
            p += head + csize;
        }
        // Padding and check: only one block is walked exactly; later blocks
        // are rare in fuzzed input.
        break;
    }
    return s;
}

struct ours_result {
    decode_status status;
    uint32_t in_pos;
    bytes out;
};

void reset_arena(size_t size) {
    test_support::host_arena(size);
    build_crc32_table();
}

ours_result run_one_shot(const bytes& in) {
    reset_arena(ARENA_SIZE);
    ours_result r;
    static uint8_t* const out = new uint8_t[OUT_CAP];
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
    if (d == nullptr) {
        abort();
    }
    // A private copy with no slack, so that ASan sees any read past the end.
    uint8_t* input = new uint8_t[in.size() + 1];
    memcpy(input, in.data(), in.size());
    decode_buffers b = {input, 0, static_cast<uint32_t>(in.size()), out, 0, OUT_CAP};
    r.status = step_stream_decoder(d, &b);
    destroy_stream_decoder(d);
    delete[] input;
    if (host_boot_words_get()->arena_live_count != 0) {
        abort();
    }
    if (r.status != DECODE_DONE && (b.input_pos != 0 || b.output_pos != 0)) {
        abort();  // a failed one-shot step must leave the positions alone
    }
    r.in_pos = b.input_pos;
    if (r.status == DECODE_DONE) {
        r.out.assign(out, out + b.output_pos);
    }
    return r;
}

ours_result run_multi(const bytes& in, uint32_t seed) {
    reset_arena(ARENA_SIZE + WINDOW_MAX + 64);
    ours_result r;
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, WINDOW_MAX);
    if (d == nullptr) {
        abort();
    }
    uint32_t x = seed | 1;
    uint32_t done = 0;
    uint8_t room[256];
    for (;;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint32_t in_n = std::min<uint32_t>(1 + (x & 63), static_cast<uint32_t>(in.size()) - done);
        const uint32_t out_n = 1 + ((x >> 8) % sizeof(room));
        uint8_t* piece = new uint8_t[in_n + 1];
        memcpy(piece, in.data() + done, in_n);
        decode_buffers b = {piece, 0, in_n, room, 0, out_n};
        r.status = step_stream_decoder(d, &b);
        delete[] piece;
        done += b.input_pos;
        r.out.insert(r.out.end(), room, room + b.output_pos);
        if (r.status != DECODE_CONTINUE || r.out.size() > OUT_CAP) {
            break;
        }
    }
    destroy_stream_decoder(d);
    r.in_pos = done;
    return r;
}

struct ref_result {
    lzma_ret ret;
    size_t in_pos;
    bytes out;
};

ref_result run_reference(const bytes& in) {
    ref_result r;
    static uint8_t* const out = new uint8_t[OUT_CAP];
    uint64_t memlimit = 48u << 20;
    size_t out_pos = 0;
    r.in_pos = 0;
    r.ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &r.in_pos, in.size(), out, &out_pos,
                                      OUT_CAP);
    r.out.assign(out, out + out_pos);
    return r;
}

void finding(const char* what) {
    fprintf(stderr, "differential finding: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const bytes stream = (data[0] & 0x80) ? fix_up_stream(data, size) : build_container(data, size);
    const ours_result ours = run_one_shot(stream);
    const ref_result ref = run_reference(stream);
    if (ref.ret == LZMA_MEMLIMIT_ERROR) {
        return 0;  // dictionaries beyond the reference's limit: no verdict
    }
    if (ref.ret == LZMA_OK) {
        // liblzma supports check types and filters that this decoder refuses.
        if (ours.status == DECODE_UNSUPPORTED) {
            return 0;
        }
        if (ours.status != DECODE_DONE) {
            finding("liblzma decodes a stream that this decoder refuses");
        }
        if (ours.out != ref.out) {
            finding("decoded bytes differ");
        }
        if (ours.in_pos != ref.in_pos) {
            finding("stream end positions differ");
        }
    } else if (ours.status == DECODE_DONE) {
        const ref_result fixed = run_reference(zero_priming_bytes(stream));
        if (fixed.ret != LZMA_OK || fixed.out != ours.out || fixed.in_pos != ours.in_pos) {
            finding("this decoder accepts a stream that liblzma refuses");
        }
    }
    if (ref.ret == LZMA_FORMAT_ERROR && ours.status != DECODE_NOT_XZ) {
        finding("liblzma sees no .xz magic, this decoder does");
    }

    // Multi-call mode: same verdict and bytes as one-shot whenever the window
    // fits its limit.
    const ours_result multi = run_multi(stream, static_cast<uint32_t>(size * 2654435761u) ^ data[size - 1]);
    if (multi.status == DECODE_WINDOW_LIMIT || multi.out.size() > OUT_CAP) {
        return 0;
    }
    if ((multi.status == DECODE_DONE) != (ours.status == DECODE_DONE)) {
        finding("one-shot and multi-call verdicts differ");
    }
    if (ours.status == DECODE_DONE && (multi.out != ours.out || multi.in_pos != ours.in_pos)) {
        finding("one-shot and multi-call bytes differ");
    }
    if ((ours.status == DECODE_NOT_XZ || ours.status == DECODE_UNSUPPORTED) && multi.status != ours.status) {
        finding("one-shot and multi-call header verdicts differ");
    }
    return 0;
}
