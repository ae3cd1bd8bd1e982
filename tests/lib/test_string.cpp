// The freestanding string routines (lib/string.cpp, compiled here under
// bw_* names) against the host's C library, over tables of cases.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
// The comparison, search, move and parsing cases pass the same arguments to a bw_ routine and its
// host counterpart, then compare the outcomes. Pointers and lengths must match exactly, orderings
// only in sign, and moves by the whole buffer afterwards. The copy, fill and saturation cases
// check against fixed values instead. The cases share no mutable state, so they can run in any
// order.
void* bw_memcpy(void*, const void*, size_t);
void* bw_memmove(void*, const void*, size_t);
void* bw_memset(void*, int, size_t);
int bw_memcmp(const void*, const void*, size_t);
void* bw_memchr(const void*, int, size_t);
size_t bw_strlen(const char*);
size_t bw_strnlen(const char*, size_t);
int bw_strcmp(const char*, const char*);
int bw_strncmp(const char*, const char*, size_t);
char* bw_strchr(const char*, int);
char* bw_strrchr(const char*, int);
char* bw_strstr(const char*, const char*);
unsigned long bw_strtoul(const char*, char**, int);
}

namespace {

// C fixes only the sign of a comparison result, so 5 and 1 must count as equal: both become 1 - 0
// = 1, and -3 becomes 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// Prefix pairs such as "reg" and "regs" make the terminator decide the order. Bytes compare as
// unsigned char, so "\x80" sorts after "\x7f"; signed comparison would reverse them.
const char* const WORDS[] = {"", "a", "ab", "abc", "abd", "b", "memory", "memory@0", "\x80", "\x7f",
                             "\xff\xfe", "reg", "regs"};

TEST(String, CompareAndLengthMatchTheCLibrary) {
    for (const char* a : WORDS) {
        EXPECT_EQ(bw_strlen(a), std::strlen(a));
        // The longest word has 8 characters, so 0 to 9 covers an empty limit, a cut inside the
        // word, its exact length and a limit past the terminator.
        for (size_t n = 0; n < 10; ++n) {
            EXPECT_EQ(bw_strnlen(a, n), strnlen(a, n)) << a << " " << n;
        }
        for (const char* b : WORDS) {
            EXPECT_EQ(sign(bw_strcmp(a, b)), sign(std::strcmp(a, b))) << a << " vs " << b;
            const size_t la = std::strlen(a) + 1, lb = std::strlen(b) + 1;
            // The shorter size, terminator included, keeps memcmp inside both literals: "ab" and
            // "abc" compare 3 bytes and differ at '\0' against 'c'.
            const size_t common = la < lb ? la : lb;
            EXPECT_EQ(sign(bw_memcmp(a, b, common)), sign(std::memcmp(a, b, common)));
            for (size_t n = 0; n < 10; ++n) {
                EXPECT_EQ(sign(bw_strncmp(a, b, n)), sign(std::strncmp(a, b, n)))
                    << a << " vs " << b << " n " << n;
            }
            EXPECT_EQ(bw_strstr(a, b), std::strstr(a, b)) << a << " in " << b;
        }
    }
}

TEST(String, SearchesMatchTheCLibrary) {
    const char text[] = "/soc/memory@40000000/reg";
    const int chars[] = {'/', '@', 'g', 'x', '\0', 0x180 /* only the low byte counts */};
    for (int c : chars) {
        EXPECT_EQ(bw_strchr(text, c), std::strchr(text, c)) << c;
        EXPECT_EQ(bw_strrchr(text, c), std::strrchr(text, c)) << c;
        // The array is 25 bytes with its terminator, so n ends at 25 and only that round lets
        // memchr find '\0', at index 24.
        for (size_t n = 0; n <= sizeof text; n += 5) {
            EXPECT_EQ(bw_memchr(text, c, n), std::memchr(text, c, n)) << c << " " << n;
        }
    }
}

TEST(String, MemmoveHandlesOverlapBothWays) {
    // Offsets stay within 5 and 58 of the 64 bytes. With shift 3 and n 13, a plain forward copy
    // would overwrite source bytes before reading them; negative shifts do the same to a backward
    // copy.
    for (int shift = -7; shift <= 7; ++shift) {
        for (size_t n = 0; n <= 40; n += 13) {
            std::vector<uint8_t> a(64), b(64);
            for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7 + 1);
            bw_memmove(a.data() + 12 + shift, a.data() + 12, n);
            std::memmove(b.data() + 12 + shift, b.data() + 12, n);
            EXPECT_EQ(a, b) << "shift " << shift << " n " << n;
        }
    }
}

TEST(String, CopyAndFillTouchExactlyTheirBytes) {
    uint8_t buf[32];
    std::memset(buf, 0xee, sizeof buf);
    const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(bw_memcpy(buf + 3, src, sizeof src), buf + 3);
    // The fill value is converted to unsigned char, so 0x1ab must store 0xab.
    EXPECT_EQ(bw_memset(buf + 20, 0x1ab, 5), buf + 20);
    for (size_t i = 0; i < sizeof buf; ++i) {
        uint8_t want = 0xee;
        if (i >= 3 && i < 10) want = src[i - 3];
        if (i >= 20 && i < 25) want = 0xab;
        EXPECT_EQ(buf[i], want) << i;
    }
}

TEST(String, StrtoulMatchesTheCLibraryWithin32Bits) {
    struct row {
        const char* text;
        int base;
    };
    // "019" in base 0 is octal and stops at the 9 with value 1; "abc" in base 10 has no digits, so
    // the end pointer stays at the start.
    const row rows[] = {{"0", 0},        {"123", 0},       {"0x1f", 0},    {"0X1F", 16},
                        {"017", 0},      {"019", 0},       {"  42z", 10},  {"-1", 10},
                        {"+7", 0},       {"0x", 0},        {"0xg", 16},    {"", 0},
                        {"zz", 36},      {"ffffffff", 16}, {"101", 2},     {"4294967295", 10},
                        {"\t\n 0x10", 0}, {"abc", 10}};
    for (const row& r : rows) {
        char* end_bw = nullptr;
        char* end_c = nullptr;
        const unsigned long got = bw_strtoul(r.text, &end_bw, r.base);
        const unsigned long want = std::strtoul(r.text, &end_c, r.base);
        // The host's unsigned long may have 64 bits, where "-1" gives 64 one bits; the low 32 are
        // what both must share.
        EXPECT_EQ(static_cast<uint32_t>(got), static_cast<uint32_t>(want)) << r.text;
        EXPECT_EQ(end_bw, end_c) << r.text;
    }
}

TEST(String, StrtoulSaturatesPast32Bits) {
    const char* const rows[] = {"4294967296", "0x100000000", "99999999999999999999999"};
    for (const char* text : rows) {
        char* end = nullptr;
        // The expected value is fixed because a host with a 64-bit unsigned long would return
        // 4294967296 for the first row unclamped.
        EXPECT_EQ(bw_strtoul(text, &end, 0), 0xfffffffful) << text;
        EXPECT_EQ(end, text + std::strlen(text)) << text;  // all digits consumed
    }
    EXPECT_EQ(bw_strtoul("12", nullptr, 1), 0ul);  // invalid base
}

}  // namespace
