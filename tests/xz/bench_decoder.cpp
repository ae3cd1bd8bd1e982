// Decoding speed of this decoder (one-shot, as the boot wrapper runs it) and
// of liblzma's lzma_stream_buffer_decode, side by side, on the same streams:
// a 16 MiB ARM-code payload packed as the image packs it (ARM filter, LZMA2
// with a 32 MiB dictionary), a text payload and a random payload, each with
// CRC32 and with no check. Single thread, warm runs, median of the runs.
//
//   xz-bench [RUNS] [SIZE_MIB] [PAYLOAD]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "decoder.h"
#include "host_arena.h"
#include "image_layout.h"
#include "reference.h"
#include "xz_step.h"

using namespace xztest;

namespace {

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// liblzma's dictionary and state come from buffers allocated and touched
// once, so page faults are not what is measured.
struct reuse_pool {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<bool> used;
};

void* pool_alloc(void* opaque, size_t nmemb, size_t size) {
    auto* pool = static_cast<reuse_pool*>(opaque);
    const size_t n = nmemb * size;
    for (size_t i = 0; i < pool->blocks.size(); ++i) {
        if (!pool->used[i] && pool->blocks[i].size() >= n) {
            pool->used[i] = true;
            return pool->blocks[i].data();
        }
    }
    pool->blocks.emplace_back(n, 1);
    pool->used.push_back(true);
    return pool->blocks.back().data();
}

void pool_free(void* opaque, void* ptr) {
    auto* pool = static_cast<reuse_pool*>(opaque);
    for (size_t i = 0; i < pool->blocks.size(); ++i) {
        if (pool->blocks[i].data() == ptr) {
            pool->used[i] = false;
        }
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 11;
    const size_t size = (argc > 2 ? atoi(argv[2]) : 16) << 20;
    const char* only = argc > 3 ? argv[3] : nullptr;  // one payload by name
    struct payload {
        const char* name;
        bytes data;
        bool arm;
    };
    std::vector<payload> payloads = {
        {"arm-code", arm_code_payload(size), true},
        {"text", text_payload(size), false},
        {"random", random_payload(size, 1), false},
    };
    reuse_pool pool;
    lzma_allocator allocator = {pool_alloc, pool_free, &pool};
    printf("%-9s %-6s %9s %10s %10s %7s %9s\n", "payload", "check", "stream", "ours MB/s", "lzma MB/s", "ratio",
           "best-of");
    int failures = 0;
    for (const payload& p : payloads) {
        if (only != nullptr && strcmp(only, p.name) != 0) {
            continue;
        }
        for (lzma_check check : {LZMA_CHECK_CRC32, LZMA_CHECK_NONE}) {
            const bytes xz = lzma_lib_encode(p.data, 6, check, p.arm, 32u << 20);
            const bytes in = with_size_word(xz, static_cast<uint32_t>(p.data.size()));
            bytes out(p.data.size());
            std::vector<double> ours;
            std::vector<double> ref;
            for (int r = 0; r <= runs; ++r) {
                test_support::host_arena(ARENA_SIZE);
                double t0 = now_seconds();
                const uint32_t st = xz_single_call_status(in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                                          static_cast<uint32_t>(out.size()));
                double t1 = now_seconds();
                if (st != DECODE_DONE || out != p.data) {
                    fprintf(stderr, "%s: decoder status %u or output differs\n", p.name, st);
                    ++failures;
                    break;
                }
                size_t in_pos = 0;
                size_t out_pos = 0;
                uint64_t memlimit = UINT64_MAX;
                const double t2 = now_seconds();
                const lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, &allocator, xz.data(), &in_pos, xz.size(),
                                                              out.data(), &out_pos, out.size());
                const double t3 = now_seconds();
                if (lr != LZMA_OK || out_pos != p.data.size()) {
                    fprintf(stderr, "%s: liblzma failed (%d)\n", p.name, lr);
                    ++failures;
                    break;
                }
                if (r > 0) {  // the first round warms caches and pages
                    ours.push_back(t1 - t0);
                    ref.push_back(t3 - t2);
                }
            }
            if (ours.empty()) {
                continue;
            }
            const double mb = p.data.size() / 1e6;
            const double o = mb / median(ours);
            const double l = mb / median(ref);
            // Median rates and their ratio; the ratio of the best runs too,
            // which load from elsewhere on the machine disturbs least.
            const double best = *std::min_element(ref.begin(), ref.end()) / *std::min_element(ours.begin(), ours.end());
            printf("%-9s %-6s %9zu %10.1f %10.1f %7.3f %9.3f\n", p.name, check == LZMA_CHECK_CRC32 ? "crc32" : "none",
                   xz.size(), o, l, o / l, best);
        }
    }
    return failures == 0 ? 0 : 1;
}
