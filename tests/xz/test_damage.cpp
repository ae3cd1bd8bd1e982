// Damaged streams: every prefix of small streams and single-byte changes at
// every position, with the input's end and the output's end against guard
// pages. Never a crash, never DONE with wrong output; one-shot and multi-call
// agree, and without a check liblzma has the last word on what DONE may give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "stream_builder.h"

using namespace xztest;

namespace {

struct small_stream {
    std::string name;
    bytes xz;
    bytes data;
    bool has_check;
};

void PrintTo(const small_stream& s, std::ostream* os) { *os << s.name; }

std::vector<small_stream> small_streams() {
    std::vector<small_stream> v;
    const bytes text = text_payload(2500);
    const bytes arm = arm_code_payload(3000);
    bytes mixed = random_payload(300, 21);
    mixed.insert(mixed.end(), text.begin(), text.begin() + 900);
    v.push_back({"text_crc32", xz_cli_encode(text, "--check=crc32 -6"), text, true});
    v.push_back({"arm_crc32", xz_cli_encode(arm, "--check=crc32 --arm --lzma2=dict=32MiB"), arm, true});
    v.push_back({"arm_none", xz_cli_encode(arm, "--check=none --arm --lzma2=preset=6,lc=1,lp=2,pb=1"), arm, false});
    v.push_back({"mixed_blocks_none", xz_cli_encode(mixed, "--check=none --block-list=200,300,0"), mixed, false});
    v.push_back({"mixed_sizes_crc32", xz_cli_encode(mixed, "--check=crc32 -T2 --block-size=500"), mixed, true});
    return v;
}

class Damage : public ::testing::TestWithParam<small_stream> {};

}  // namespace

TEST_P(Damage, EveryPrefixIsTruncated) {
    const small_stream& s = GetParam();
    ASSERT_FALSE(s.xz.empty());
    const uint32_t out_len = static_cast<uint32_t>(s.data.size());
    for (size_t len = 0; len < s.xz.size(); ++len) {
        const bytes prefix(s.xz.begin(), s.xz.begin() + len);
        const decode_result r = decode_one_shot(prefix, out_len);
        ASSERT_EQ(r.status, DECODE_CORRUPT) << "prefix " << len;
        ASSERT_EQ(r.input_pos, 0u);
        ASSERT_EQ(r.output_pos, 0u);
        ASSERT_EQ(r.live_blocks_after, 0);
        if (len % 7 == 0 || len + 30 > s.xz.size()) {
            const decode_result m = decode_multi_call(prefix, static_cast<uint32_t>(len), 64, 256);
            ASSERT_EQ(m.status, DECODE_STALLED) << "prefix " << len;
            // What came out so far is a prefix of the data.
            ASSERT_LE(m.output.size(), s.data.size());
            ASSERT_TRUE(std::equal(m.output.begin(), m.output.end(), s.data.begin())) << "prefix " << len;
        }
    }
    // The whole stream, for contrast.
    EXPECT_EQ(decode_one_shot(s.xz, out_len).status, DECODE_DONE);
}

TEST_P(Damage, SingleByteChanges) {
    const small_stream& s = GetParam();
    ASSERT_FALSE(s.xz.empty());
    const uint32_t out_len = static_cast<uint32_t>(s.data.size());
    int accepted = 0;
    for (size_t i = 0; i < s.xz.size(); ++i) {
        for (uint8_t mask : {static_cast<uint8_t>(1u << (i % 8)), static_cast<uint8_t>(0xFF)}) {
            bytes bad = s.xz;
            bad[i] ^= mask;
            const decode_result r = decode_one_shot(bad, out_len);
            ASSERT_EQ(r.live_blocks_after, 0);
            if (r.status != DECODE_DONE) {
                ASSERT_EQ(r.input_pos, 0u);
                ASSERT_EQ(r.output_pos, 0u);
            }
            const decode_result m = decode_multi_call(bad, static_cast<uint32_t>(i), 64, 256);
            if (r.status == DECODE_DONE) {
                ++accepted;
                if (s.has_check) {
                    // With a CRC32 over every block, an accepted change can only
                    // be one that does not change the output.
                    ASSERT_TRUE(r.output == s.data) << "byte " << i << " mask " << int(mask);
                } else {
                    const reference_result ref = lzma_reference_decode(bad.data(), bad.size(), out_len + 4096);
                    // liblzma refuses a non-zero first priming byte, which this
                    // decoder ignores (see test_differences.cpp); the data is
                    // then unchanged.
                    if (ref.ret != LZMA_OK) {
                        ASSERT_TRUE(r.output == s.data) << "byte " << i << " mask " << int(mask);
                    } else {
                        ASSERT_TRUE(r.output == ref.out) << "byte " << i << " mask " << int(mask);
                    }
                }
                ASSERT_EQ(m.status, DECODE_DONE) << "byte " << i;
                ASSERT_TRUE(m.output == r.output) << "byte " << i;
            } else {
                ASSERT_NE(m.status, DECODE_DONE) << "byte " << i << " mask " << int(mask);
            }
        }
    }
    // Only the ignored priming bytes can be changed unnoticed with a check.
    if (s.has_check) {
        EXPECT_LE(accepted, 2 * 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Xz, Damage, ::testing::ValuesIn(small_streams()),
                         [](const ::testing::TestParamInfo<small_stream>& i) { return i.param.name; });
