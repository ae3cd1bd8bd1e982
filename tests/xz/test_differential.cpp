// Differential tests against liblzma: streams made by the xz command line
// over ARM code, text, random and mixed data, across presets, the lc/lp/pb
// grid, dictionary sizes, block sizes and block lists, both check types. The
// decoder runs as the boot wrapper's XZ step does (payload with its size word,
// output bound to the size) against guard pages, and in multi-call mode with
// random splits; its output must equal liblzma's byte for byte and its input
// position must stop exactly at the end of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "host_arena.h"
#include "host_got.h"
#include "image_layout.h"
#include "reference.h"
#include "xz_step.h"

using namespace xztest;

namespace {

enum class kind { arm, text, random, mixed, zeros };

const bytes& payload(kind k) {
    static std::map<kind, bytes> cache;
    auto it = cache.find(k);
    if (it != cache.end()) {
        return it->second;
    }
    bytes b;
    switch (k) {
        case kind::arm: b = arm_code_payload(1 << 20); break;
        case kind::text: b = text_payload(300000); break;
        case kind::random: b = random_payload(200000, 7); break;
        case kind::mixed: {
            // Incompressible, then compressible, then incompressible again.
            b = random_payload(150000, 8);
            const bytes t = text_payload(200000);
            b.insert(b.end(), t.begin(), t.end());
            const bytes r = random_payload(70001, 9);
            b.insert(b.end(), r.begin(), r.end());
            break;
        }
        case kind::zeros: b = bytes(500000, 0); break;
    }
    return cache.emplace(k, b).first->second;
}

struct diff_case {
    std::string name;
    kind data;
    std::string options;
};

void PrintTo(const diff_case& c, std::ostream* os) { *os << c.name; }

std::vector<diff_case> all_cases() {
    std::vector<diff_case> v;
    // As the image packs its kernel.
    v.push_back({"image_packing_arm", kind::arm, "--check=crc32 --arm --lzma2=dict=32MiB"});
    v.push_back({"image_packing_arm_nocheck", kind::arm, "--check=none --arm --lzma2=dict=32MiB"});
    for (int p = 0; p <= 9; ++p) {
        v.push_back({"preset_" + std::to_string(p), p % 2 ? kind::text : kind::mixed,
                     "--check=crc32 -" + std::to_string(p)});
    }
    v.push_back({"preset_9e_arm", kind::arm, "--check=crc32 --arm --lzma2=preset=9e"});
    v.push_back({"preset_0e_none", kind::text, "--check=none -0e"});
    for (int lc = 0; lc <= 4; ++lc) {
        for (int lp = 0; lc + lp <= 4; ++lp) {
            const int pb = (lc + 2 * lp) % 5;
            v.push_back({"lc" + std::to_string(lc) + "_lp" + std::to_string(lp) + "_pb" + std::to_string(pb),
                         lc % 2 ? kind::text : kind::arm,
                         "--check=crc32 --lzma2=preset=6,lc=" + std::to_string(lc) + ",lp=" + std::to_string(lp) +
                             ",pb=" + std::to_string(pb)});
        }
    }
    for (int pb = 0; pb <= 4; ++pb) {
        v.push_back({"pb" + std::to_string(pb) + "_arm_filter", kind::arm,
                     "--check=crc32 --arm --lzma2=lc=0,lp=2,pb=" + std::to_string(pb)});
    }
    for (const char* dict : {"4KiB", "6KiB", "64KiB", "96KiB", "1MiB", "8MiB", "32MiB"}) {
        v.push_back({std::string("dict_") + dict, kind::arm, std::string("--check=crc32 --arm --lzma2=dict=") + dict});
        v.push_back({std::string("dict_") + dict + "_text_nocheck", kind::text,
                     std::string("--check=none --lzma2=dict=") + dict});
    }
    v.push_back({"block_size_10000", kind::text, "--check=crc32 --block-size=10000"});
    v.push_back({"threads_sizes_in_headers", kind::arm, "--check=crc32 --arm --lzma2=preset=6 -T2 --block-size=100000"});
    v.push_back({"threads_nocheck", kind::mixed, "--check=none -T2 --block-size=65536"});
    v.push_back({"block_list", kind::mixed, "--check=crc32 --block-list=1,1000,50000,200000,0"});
    v.push_back({"block_list_arm", kind::arm, "--check=crc32 --arm --lzma2=preset=6 --block-list=4093,4096,100001"});
    v.push_back({"random_stored_chunks", kind::random, "--check=crc32"});
    v.push_back({"random_stored_chunks_nocheck", kind::random, "--check=none --arm --lzma2=preset=1"});
    v.push_back({"mixed_incompressible_then_compressible", kind::mixed, "--check=crc32 --arm --lzma2=preset=6"});
    v.push_back({"zeros_long_matches", kind::zeros, "--check=crc32 --lzma2=nice=273"});
    v.push_back({"fast_mode_hc3", kind::text, "--check=crc32 --lzma2=mode=fast,mf=hc3"});
    v.push_back({"bt2_depth", kind::arm, "--check=none --lzma2=mf=bt2,depth=1000,nice=8"});
    return v;
}

class Differential : public ::testing::TestWithParam<diff_case> {};

}  // namespace

TEST_P(Differential, MatchesLiblzma) {
    const diff_case& c = GetParam();
    const bytes& data = payload(c.data);
    ASSERT_FALSE(data.empty());
    const bytes xz = xz_cli_encode(data, c.options);
    ASSERT_FALSE(xz.empty()) << "xz " << c.options;

    const reference_result ref = lzma_reference_decode(xz.data(), xz.size(), data.size());
    ASSERT_EQ(ref.ret, LZMA_OK);
    ASSERT_EQ(ref.out, data);
    ASSERT_EQ(ref.in_pos, xz.size());

    // As the driver runs it: payload with the size word, exact bound, 64 KiB
    // arena; the input and the output end against guard pages.
    const bytes pay = with_size_word(xz, static_cast<uint32_t>(data.size()));
    {
        guarded_bytes in(pay);
        guarded_bytes out(data.size());
        host_boot_words* w = test_support::host_arena(ARENA_SIZE);
        EXPECT_EQ(xz_single_call_status(in.data(), static_cast<uint32_t>(pay.size()), out.data(),
                                        static_cast<uint32_t>(data.size())),
                  static_cast<uint32_t>(DECODE_DONE));
        EXPECT_TRUE(bytes(out.data(), out.data() + data.size()) == ref.out) << "output differs";
        EXPECT_EQ(w->arena_live_count, 0);
    }
    // The decoder's own positions: the stream ends exactly where liblzma's
    // does, the size word unread.
    const decode_result one = decode_one_shot(pay, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(one.status, DECODE_DONE);
    EXPECT_EQ(one.input_pos, xz.size());
    EXPECT_EQ(one.output_pos, data.size());

    // Multi-call mode with two random splits.
    for (uint32_t seed : {11u, 12u}) {
        const decode_result m = decode_multi_call(xz, seed, 40000, 70000);
        EXPECT_EQ(m.status, DECODE_DONE) << "split " << seed;
        EXPECT_TRUE(m.output == ref.out) << "split " << seed;
        EXPECT_EQ(m.input_pos, xz.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Xz, Differential, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<diff_case>& i) { return i.param.name; });

// The branch filter's hold buffer: output room of fewer than 16 bytes, and
// input a byte or a few at a time, give the bytes of the one-shot decode.
TEST(MultiCallSplits, BranchFilterWithTinyOutputRoom) {
    const bytes data = arm_code_payload(20000);
    const bytes xz = xz_cli_encode(data, "--check=crc32 --arm --lzma2=preset=6,dict=64KiB --block-size=7001");
    ASSERT_FALSE(xz.empty());
    const uint32_t splits[][2] = {{1, 1}, {1, 3}, {7, 5}, {3, 15}, {100, 16}, {5000, 17}, {1, 4096}, {64, 2}};
    for (const auto& sp : splits) {
        host_boot_words* w = test_support::host_arena(ARENA_SIZE + (64 << 10) + 32);
        build_crc32_table();
        stream_decoder_state* d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, 64 << 10);
        ASSERT_NE(d, nullptr);
        bytes out;
        uint32_t done = 0;
        decode_status st;
        do {
            const uint32_t in_n = std::min<uint32_t>(sp[0], static_cast<uint32_t>(xz.size()) - done);
            guarded_bytes in(bytes(xz.begin() + done, xz.begin() + done + in_n));
            guarded_bytes room(sp[1]);
            decode_buffers b = {in.data(), 0, in_n, room.data(), 0, sp[1]};
            st = step_stream_decoder(d, &b);
            done += b.input_pos;
            out.insert(out.end(), room.data(), room.data() + b.output_pos);
        } while (st == DECODE_CONTINUE);
        destroy_stream_decoder(d);
        EXPECT_EQ(st, DECODE_DONE) << sp[0] << "/" << sp[1];
        EXPECT_TRUE(out == data) << sp[0] << "/" << sp[1];
        EXPECT_EQ(done, xz.size());
        EXPECT_EQ(w->arena_live_count, 0);
    }
}
