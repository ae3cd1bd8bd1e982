// The deliberate differences between this decoder and liblzma, in one place,
// each with its reason. Every case runs through both decoders and checks both
// verdicts, so a change on either side shows up here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "stream_builder.h"

using namespace xztest;

namespace {

// One row of the table: build makes a stream, then ours is the status expected from
// decode_one_shot and liblzma the code expected from lzma_reference_decode. what and reason only
// label a failure.
struct difference {
    const char* what;
    const char* reason;
    // Fills expected_out only in a row whose ours is DECODE_DONE. The refused rows leave it empty,
    // and their liblzma output is compared with the shared ARM payload instead.
    std::function<bytes(bytes* expected_out)> build;
    decode_status ours;
    lzma_ret liblzma;
};

// Encodes data in one call through the given filter chain. The buffer has room for twice the data
// plus 1024 bytes, 41024 for the 20000-byte payload. A failed encode leaves pos at 0, so the
// result is empty and the caller's check for an empty stream stops the test.
bytes lib_stream(const bytes& data, lzma_check check, const lzma_filter* chain) {
    bytes out(data.size() * 2 + 1024);
    size_t pos = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(const_cast<lzma_filter*>(chain), check, nullptr, data.data(), data.size(),
                                        out.data(), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// Puts one optional filter in front of LZMA2 at preset 6. LZMA_VLI_UNKNOWN as first_filter means
// no extra filter: the chain then starts at its second entry, since liblzma would take an unknown
// id in the first place as the end of the list.
bytes lzma2_chain_stream(const bytes& data, lzma_check check, lzma_vli first_filter, void* first_options) {
    static lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    const lzma_filter chain[3] = {{first_filter, first_options}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lib_stream(data, check, first_filter == LZMA_VLI_UNKNOWN ? chain + 1 : chain);
}

}  // namespace

TEST(DeliberateDifferences, BothVerdicts) {
    const bytes data = arm_code_payload(20000);
    const std::vector<difference> cases = {
        {"non-zero first priming byte of an LZMA chunk",
         "the first of the five priming bytes is shifted out of the 32-bit code before it is used, so this decoder "
         "never looks at it; liblzma requires it to be 0",
         [&](bytes* out) {
             lzma_symbol_encoder e(3, 0, 2);
             // The value given here has to come out as the first byte of the coded chunk; the
             // check on coded[0] below makes sure the row really tests a non-zero byte.
             e.begin_chunk(0x5A);
             for (uint8_t b : {'p', 'r', 'i', 'm', 'e'}) {
                 e.literal(b);
             }
             e.match(1, 10);
             uint32_t produced = 0;
             const bytes coded = e.end_chunk(&produced);
             EXPECT_EQ(coded[0], 0x5A);
             block_spec b;
             b.lzma2 = lzma2_lzma_chunk(3, produced, coded, e.properties());
             // A zero control byte ends the LZMA2 data; without it the block would have no end
             // marker.
             b.lzma2.push_back(0);
             b.uncompressed = e.output();
             *out = e.output();
             return build_stream({1, {b}});
         },
         DECODE_DONE, LZMA_DATA_ERROR},
        {"check type CRC64", "only the checks none and CRC32 are supported",
         [&](bytes*) { return lzma2_chain_stream(data, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, nullptr); },
         DECODE_UNSUPPORTED, LZMA_OK},
        {"check type SHA-256", "only the checks none and CRC32 are supported",
         [&](bytes*) { return lzma2_chain_stream(data, LZMA_CHECK_SHA256, LZMA_VLI_UNKNOWN, nullptr); },
         DECODE_UNSUPPORTED, LZMA_OK},
        {"x86 branch filter", "the ARM branch filter is the only filter besides LZMA2",
         [&](bytes*) { return lzma2_chain_stream(data, LZMA_CHECK_CRC32, LZMA_FILTER_X86, nullptr); },
         DECODE_UNSUPPORTED, LZMA_OK},
        {"ARM-Thumb branch filter", "the ARM branch filter is the only filter besides LZMA2",
         [&](bytes*) { return lzma2_chain_stream(data, LZMA_CHECK_CRC32, LZMA_FILTER_ARMTHUMB, nullptr); },
         DECODE_UNSUPPORTED, LZMA_OK},
        {"delta filter", "the ARM branch filter is the only filter besides LZMA2",
         [&](bytes*) {
             static lzma_options_delta d = {LZMA_DELTA_TYPE_BYTE, 4, 0, 0, 0, 0, nullptr, nullptr};
             return lzma2_chain_stream(data, LZMA_CHECK_CRC32, LZMA_FILTER_DELTA, &d);
         },
         DECODE_UNSUPPORTED, LZMA_OK},
        {"ARM branch filter with a start offset", "the branch filter takes no properties",
         [&](bytes*) {
             // A non-zero offset makes liblzma store filter properties in the block header. With
             // an offset of 0 it writes none, and the stream would look like one with the plain
             // ARM filter.
             static lzma_options_bcj o = {16};
             return lzma2_chain_stream(data, LZMA_CHECK_CRC32, LZMA_FILTER_ARM, &o);
         },
         DECODE_UNSUPPORTED, LZMA_OK},
    };
    for (const difference& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.reason);
        bytes expected;
        const bytes s = c.build(&expected);
        ASSERT_FALSE(s.empty());
        // 100000 is only an upper bound on the output, well above the 20000 bytes of the payload.
        const decode_result r = decode_one_shot(s, 100000);
        EXPECT_EQ(r.status, c.ours);
        if (c.ours == DECODE_DONE) {
            EXPECT_EQ(r.output, expected);
        }
        const reference_result ref = lzma_reference_decode(s.data(), s.size(), 100000);
        EXPECT_EQ(ref.ret, c.liblzma);
        if (c.liblzma == LZMA_OK) {
            EXPECT_EQ(ref.out, data);
        }
    }
}

TEST(DeliberateDifferences, OneShotNeedsNoDictionaryMemory) {
    // A one-shot decode writes straight into the output, which is the
    // dictionary: a 3 GiB dictionary byte costs nothing, where liblzma must
    // allocate the dictionary and stops at its memory limit.
    block_spec b;
    b.uncompressed = text_payload(5000);
    b.lzma2 = lzma2_stored_chunk(true, b.uncompressed);
    b.lzma2.push_back(0);
    // The dictionary size is (2 | (39 & 1)) << (39 / 2 + 11), that is 3 << 30, or 3 GiB.
    b.dict_byte = 39;
    const bytes s = build_stream({1, {b}});
    const decode_result r = decode_one_shot(s, 5000);
    EXPECT_EQ(r.status, DECODE_DONE);
    EXPECT_EQ(r.output, b.uncompressed);
    // 1 GiB, below the 3 GiB the header asks for, so liblzma stops before it decodes anything. It
    // takes a pointer because it writes the amount needed back on this error.
    uint64_t memlimit = 1u << 30;
    size_t in_pos = 0;
    size_t out_pos = 0;
    bytes out(5000);
    EXPECT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, s.data(), &in_pos, s.size(), out.data(), &out_pos,
                                        out.size()),
              LZMA_MEMLIMIT_ERROR);
}

TEST(DeliberateDifferences, OnlyTheFirstStreamIsRead) {
    // Like `xz -dc --single-stream`, decoding ends after the first footer:
    // stream padding, a second stream or the image's size word are left
    // unread, and the input position says where the stream ended.
    const bytes one = lzma2_chain_stream(text_payload(3000), LZMA_CHECK_CRC32, LZMA_VLI_UNKNOWN, nullptr);
    bytes two = one;
    // Stream padding comes in multiples of four zero bytes, so this is a well-formed file of two
    // streams.
    two.insert(two.end(), {0, 0, 0, 0});
    two.insert(two.end(), one.begin(), one.end());
    const decode_result r = decode_one_shot(two, 3000);
    EXPECT_EQ(r.status, DECODE_DONE);
    EXPECT_EQ(r.input_pos, one.size());
    const reference_result ref = lzma_reference_decode(two.data(), two.size(), 3000);
    EXPECT_EQ(ref.ret, LZMA_OK);
    // Both decoders are held to the same end position here, before the padding.
    EXPECT_EQ(ref.in_pos, one.size());
}
