// The shared byte-order, integer and UTF-16 helpers: each reader and writer
// at every offset of a guarded buffer (the image reads these words at any
// alignment), the 64-bit shift at the edges of its halves, and the surrogate
// arithmetic against the code points it must give.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "utf.h"
#include "word_ops.h"

namespace {

const uint8_t PATTERN[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The pattern at offset o of a 16-byte buffer whose other bytes are 0xa5.
std::vector<uint8_t> placed(size_t o) {
    std::vector<uint8_t> b(16, 0xa5);
    std::memcpy(b.data() + o, PATTERN, sizeof PATTERN);
    return b;
}

TEST(Bytes, ReadersGiveEachByteOrderAtEveryOffset) {
    for (size_t o = 0; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const std::vector<uint8_t> b = placed(o);
        const uint8_t* p = b.data() + o;
        EXPECT_EQ(read_le16(p), 0x2301u);
        EXPECT_EQ(read_be16(p), 0x0123u);
        EXPECT_EQ(read_le32(p), 0x67452301u);
        EXPECT_EQ(read_be32(p), 0x01234567u);
        EXPECT_EQ(read_le64(p), 0xefcdab8967452301ull);
        EXPECT_EQ(read_be64(p), 0x0123456789abcdefull);
    }
}

TEST(Bytes, HighBytesAreNotSignExtended) {
    const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80};
    EXPECT_EQ(read_le16(ff), 0xffffu);
    EXPECT_EQ(read_be32(ff + 4), 0xffffff80u);
    EXPECT_EQ(read_le64(ff), 0x80ffffffffffffffull);
    EXPECT_EQ(read_be64(ff), 0xffffffffffffff80ull);
}

TEST(Bytes, WritersStoreExactlyTheirBytesAtEveryOffset) {
    for (size_t o = 0; o <= 8; ++o) {
        SCOPED_TRACE(o);
        std::vector<uint8_t> want = placed(o);
        std::vector<uint8_t> b(16, 0xa5);
        write_be64(b.data() + o, 0x0123456789abcdefull);
        EXPECT_EQ(b, want);
        b.assign(16, 0xa5);
        write_be32(b.data() + o, 0x01234567u);
        write_be32(b.data() + o + 4, 0x89abcdefu);
        EXPECT_EQ(b, want);
        b.assign(16, 0xa5);
        write_le32(b.data() + o, 0x67452301u);
        write_le32(b.data() + o + 4, 0xefcdab89u);
        EXPECT_EQ(b, want);
    }
}

TEST(WordOps, ShiftLeftMatchesTheWideShift) {
    const uint64_t values[] = {0, 1, 0x80000001u, 0xffffffffu, 0x123456789abcdef0ull, ~0ull};
    for (uint64_t v : values) {
        for (uint32_t s = 0; s < 64; ++s) {
            ASSERT_EQ(shift_left_u64(v, s), v << s) << std::hex << v << " << " << std::dec << s;
        }
    }
}

TEST(WordOps, MinAndBoundedLength) {
    EXPECT_EQ(min_u32(3, 7), 3u);
    EXPECT_EQ(min_u32(7, 3), 3u);
    EXPECT_EQ(min_u32(0xffffffffu, 0xfffffffeu), 0xfffffffeu);
    // The text is not terminated within the limit: no byte past it is read
    // (ASan guards the end of the vector).
    const std::vector<char> text = {'a', 'b', 'c'};
    EXPECT_EQ(bounded_length(text.data(), text.size()), 3u);
    EXPECT_EQ(bounded_length(text.data(), 2), 2u);
    EXPECT_EQ(bounded_length(text.data(), 0), 0u);
    EXPECT_EQ(bounded_length("ab\0cd", 5), 2u);
}

TEST(Utf, SurrogateRangesEndWhereTheyShould) {
    struct row {
        uint32_t unit;
        bool high;
        bool low;
    };
    const row rows[] = {{0xd7ff, false, false}, {0xd800, true, false}, {0xdbff, true, false},
                        {0xdc00, false, true},  {0xdfff, false, true}, {0xe000, false, false},
                        {0x1d800, false, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.unit);
        EXPECT_EQ(is_high_surrogate(r.unit), r.high);
        EXPECT_EQ(is_low_surrogate(r.unit), r.low);
        EXPECT_EQ(is_surrogate(r.unit), r.high || r.low);
    }
}

TEST(Utf, PairsAndCodePointsConvertBothWays) {
    struct row {
        uint32_t code_point;
        uint16_t high;
        uint16_t low;
    };
    const row rows[] = {{0x10000, 0xd800, 0xdc00}, {0x1f600, 0xd83d, 0xde00}, {0x10ffff, 0xdbff, 0xdfff}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.code_point);
        EXPECT_EQ(high_surrogate_of(r.code_point), r.high);
        EXPECT_EQ(low_surrogate_of(r.code_point), r.low);
        EXPECT_EQ(surrogate_pair_code_point(r.high, r.low), r.code_point);
    }
    EXPECT_EQ(utf8_lowest_code_point(2), 0x80u);
    EXPECT_EQ(utf8_lowest_code_point(3), 0x800u);
    EXPECT_EQ(utf8_lowest_code_point(4), 0x10000u);
}

}  // namespace
