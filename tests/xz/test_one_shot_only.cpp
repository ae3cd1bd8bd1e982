// The decoder as the image builds it (XZ_ONE_SHOT_ONLY, without the
// multi-call window), on the host with ASan and UBSan: the growing-window
// mode is refused without taking arena memory, and the image's XZ step
// decodes streams of every shape the one-shot mode handles into what liblzma
// gives, byte for byte, and refuses a damaged one as the full decoder does.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>

#include "decoder.h"
#include "guarded_bytes.h"
#include "host_arena.h"
#include "image_layout.h"
#include "reference.h"
#include "xz_internal.h"
#include "xz_step.h"

using namespace xztest;
using test_support::guarded_bytes;

static_assert(XZ_ONE_SHOT_ONLY, "this test is built against the one-shot-only decoder");

namespace {

TEST(OneShotOnly, GrowingWindowModeIsRefused) {
    host_boot_words* words = test_support::host_arena(ARENA_SIZE + (8u << 20));
    const uintptr_t next_before = words->arena_next;
    EXPECT_EQ(create_stream_decoder(DECODER_MODE_GROWING_WINDOW, 8u << 20), nullptr);
    EXPECT_EQ(words->arena_live_count, 0);
    EXPECT_EQ(words->arena_next, next_before);
    // The one-shot mode is still there, and gives its memory back.
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
    ASSERT_NE(d, nullptr);
    destroy_stream_decoder(d);
    EXPECT_EQ(words->arena_live_count, 0);
}

struct stream_case {
    const char* name;
    bytes (*data)();
    uint32_t preset;
    lzma_check check;
    bool arm;
    uint32_t dict_size;
};

// Cases print as their names (test names stay free of addresses).
void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

bytes arm_code() { return arm_code_payload(1 << 20); }
bytes text() { return text_payload(300000); }
bytes noise() { return random_payload(200000, 5); }  // stored chunks
bytes empty() { return {}; }
bytes one_byte() { return {0x5a}; }

const stream_case CASES[] = {
    {"arm_code_filter_crc32", arm_code, 6, LZMA_CHECK_CRC32, true, 32u << 20},
    {"arm_code_no_filter_no_check", arm_code, 1, LZMA_CHECK_NONE, false, 0},
    {"text_crc32_small_dictionary", text, 9, LZMA_CHECK_CRC32, false, 4096},
    {"text_filter_no_check", text, 3, LZMA_CHECK_NONE, true, 0},
    {"random_stored_chunks_filter", noise, 6, LZMA_CHECK_CRC32, true, 0},
    {"empty", empty, 6, LZMA_CHECK_CRC32, true, 0},
    {"one_byte", one_byte, 0, LZMA_CHECK_CRC32, false, 0},
};

class OneShotStreams : public ::testing::TestWithParam<stream_case> {};

TEST_P(OneShotStreams, DecodeLikeLiblzma) {
    const stream_case& c = GetParam();
    const bytes data = c.data();
    if (data.empty() && std::string(c.name) != "empty") {
        GTEST_SKIP() << "no payload source installed";
    }
    const bytes stream = lzma_lib_encode(data, c.preset, c.check, c.arm, c.dict_size);
    ASSERT_FALSE(stream.empty());
    const reference_result ref = lzma_reference_decode(stream.data(), stream.size(), data.size() + 1);
    ASSERT_EQ(ref.ret, LZMA_OK);
    ASSERT_EQ(ref.out, data);

    test_support::host_arena(ARENA_SIZE);
    const bytes payload = with_size_word(stream, static_cast<uint32_t>(data.size()));
    guarded_bytes in(payload);
    guarded_bytes out(data.size());
    memset(out.data(), 0xA5, data.size());
    const uint32_t size = static_cast<uint32_t>(data.size());
    EXPECT_EQ(xz_single_call_status(in.data(), static_cast<uint32_t>(payload.size()), out.data(), size),
              DECODE_DONE);
    EXPECT_EQ(bytes(out.data(), out.data() + size), ref.out);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 0);

    // Cut short, or with its footer's magic damaged, the stream is refused as
    // corrupt.
    if (stream.size() > 64) {
        guarded_bytes cut(stream.data(), stream.size() / 2);
        EXPECT_EQ(xz_single_call_status(cut.data(), static_cast<uint32_t>(stream.size() / 2), out.data(), size),
                  DECODE_CORRUPT);
        bytes flipped = payload;
        flipped[stream.size() - 1] ^= 0x10;
        guarded_bytes bad(flipped);
        EXPECT_EQ(xz_single_call_status(bad.data(), static_cast<uint32_t>(flipped.size()), out.data(), size),
                  DECODE_CORRUPT);
    }
}

INSTANTIATE_TEST_SUITE_P(OneShotOnly, OneShotStreams, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<stream_case>& i) { return std::string(i.param.name); });

}  // namespace
