// The formatter: every conversion, flag, width, precision and length modifier
// as a table; the host's snprintf on the subset where the two agree; the
// 64-bit decimal method against the host; UTF-16 text never split; the buffer
// never written past its size.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format.h"

namespace {

using call_fn = int (*)(char*, uint32_t);

struct row {
    int line;
    std::string expected;  // may hold NUL bytes
    int result;            // -1: the expected text's length
    call_fn call;
};

#define ROW(expected, ...) \
    row { __LINE__, std::string(expected, sizeof(expected) - 1), -1, [](char* b, uint32_t s) { return format_text(b, s, __VA_ARGS__); } }
#define ROWN(expected, result, ...) \
    row { __LINE__, std::string(expected, sizeof(expected) - 1), result, [](char* b, uint32_t s) { return format_text(b, s, __VA_ARGS__); } }

const char16_t MIXED[] = {u'a', 0x00e9, 0x20ac, 0};
const char16_t HIGH_ALONE[] = {0xd83d, u'x', 0};
const char16_t LOW_ALONE[] = {0xde00, 0};
const char16_t PAIR[] = {0xd83d, 0xde00, 0};
const char16_t PAIR_LOWEST[] = {0xd800, 0xdc00, 0};
const char16_t PAIR_HIGHEST[] = {0xdbff, 0xdfff, 0};
const char* const NULL_TEXT = nullptr;
const char16_t* const NULL_WIDE = nullptr;

const row ROWS[] = {
    // Text and %%.
    ROW("plain text", "plain text"),
    ROW("a%b", "a%%b"),
    ROW("", ""),
    // 'c': one byte; flags but '-' cleared; precision ignored.
    ROW("A", "%c", 'A'),
    ROW("    A", "%5c", 'A'),
    ROW("A  |", "%-3c|", 'A'),
    ROW("    A", "%05c", 'A'),
    ROW("A", "%.0c", 'A'),
    ROW("a\0b", "a%cb", 0),
    ROW("\x41", "%hhc", 0x141),
    // 'lc': a UTF-16 unit as UTF-8.
    ROW("\xc3\xa9", "%lc", 0x00e9),
    ROW("\xe2\x82\xac", "%lc", 0x20ac),
    ROW("", "%lc", 0),
    ROW("\xef\xbf\xbd", "%lc", 0xd800),
    ROW("\xef\xbf\xbd", "%lc", 0xdfff),
    ROW("   \xc3\xa9", "%5lc", 0x00e9),
    ROW("\xc3\xa9   |", "%-5lc|", 0x00e9),
    // 's'.
    ROW("abc", "%s", "abc"),
    ROW("  abc", "%5s", "abc"),
    ROW("abc  |", "%-5s|", "abc"),
    ROW("  abc", "%05s", "abc"),
    ROW("ab", "%.2s", "abc"),
    ROW("", "%.0s", "abc"),
    ROW("   ab", "%5.2s", "abc"),
    ROW("abc", "%hhs", "abc"),
    ROW("abc", "%lls", "abc"),
    ROW("(null)", "%s", NULL_TEXT),
    ROW("", "%.5s", NULL_TEXT),
    ROW("(null)", "%.6s", NULL_TEXT),
    ROW("    (null)", "%10s", NULL_TEXT),
    ROW("(null)", "%ls", NULL_WIDE),
    ROW("", "%.3ls", NULL_WIDE),
    // 'ls': UTF-8 of UTF-16, the precision in output bytes, never split.
    ROW("a\xc3\xa9\xe2\x82\xac", "%ls", MIXED),
    ROW("a\xc3\xa9", "%.*ls", 3, MIXED),
    ROW("a", "%.2ls", MIXED),
    ROW("a\xc3\xa9", "%.5ls", MIXED),
    ROW("a\xc3\xa9\xe2\x82\xac", "%.6ls", MIXED),
    ROW("  a\xc3\xa9", "%5.3ls", MIXED),
    ROW("\xef\xbf\xbdx", "%ls", HIGH_ALONE),
    ROW("\xef\xbf\xbd", "%ls", LOW_ALONE),
    ROW("\xf0\x9f\x98\x80", "%ls", PAIR),
    ROW("\xf0\x90\x80\x80", "%ls", PAIR_LOWEST),
    ROW("\xf4\x8f\xbf\xbf", "%ls", PAIR_HIGHEST),
    ROW("", "%.3ls", PAIR),
    ROW("\xf0\x9f\x98\x80", "%.4ls", PAIR),
    ROW("", "%.3ls", HIGH_ALONE),
    ROW("\xef\xbf\xbdx", "%.4ls", HIGH_ALONE),
    ROW("\xef\xbf\xbd", "%.3ls", LOW_ALONE),
    // 'd' and 'i': sign, width, precision, zero-pad.
    ROW("0", "%d", 0),
    ROW("42", "%i", 42),
    ROW("-42", "%d", -42),
    ROW("-0042", "%05d", -42),
    ROW("-42  ", "%-5d", -42),
    ROW("-42  ", "%-05d", -42),
    ROW("+5", "%+d", 5),
    ROW("+5", "%+ d", 5),
    ROW("+5", "% +d", 5),
    ROW(" 5", "% d", 5),
    ROW("-5", "% d", -5),
    ROW("+0", "%+d", 0),
    ROW("5", "%+u", 5),
    ROW("5", "% u", 5),
    ROW("  007", "%5.3d", 7),
    ROW("     007", "%08.3d", 7),
    ROW("007", "%.3d", 7),
    ROW("", "%.0d", 0),
    ROW("   ", "%3.0d", 0),
    ROW("+", "%+.0d", 0),
    ROW("-2147483648", "%d", INT32_MIN),
    ROW("2147483647", "%d", INT32_MAX),
    ROW("42", "%#d", 42),
    ROW("0042", "%#04u", 42),
    // Length modifiers.
    ROW("4294967295", "%u", 0xffffffffu),
    ROW("9029", "%hu", 0x12345),
    ROW("-32768", "%hd", 0x18000),
    ROW("255", "%hhu", 0x1ff),
    ROW("-128", "%hhd", 0x80),
    ROW("127", "%hhd", 0x17f),
    ROW("-1", "%ld", static_cast<int32_t>(-1)),
    ROW("4294967295", "%lu", static_cast<uint32_t>(0xffffffffu)),
    ROW("-9223372036854775808", "%lld", INT64_MIN),
    ROW("9223372036854775807", "%lld", INT64_MAX),
    ROW("18446744073709551615", "%llu", UINT64_MAX),
    ROW("10000", "%llu", 10000ull),
    ROW("9999", "%llu", 9999ull),
    ROW("100000000", "%llu", 100000000ull),
    ROW("4294967296", "%llu", 4294967296ull),
    ROW("-1", "%lld", -1ll),
    ROW("00000000000000000001", "%020llu", 1ull),
    ROW("1 2", "%llu %d", 1ull, 2),
    // 'o'.
    ROW("10", "%o", 8),
    ROW("010", "%#o", 8),
    ROW("010", "%#.3o", 8),
    ROW("0010", "%#.4o", 8),
    ROW("0", "%#o", 0),
    ROW("0", "%#.0o", 0),
    ROW("", "%.0o", 0),
    ROW("  010", "%#5o", 8),
    ROW("00010", "%#05o", 8),
    ROW("1777777777777777777777", "%llo", UINT64_MAX),
    ROW("377", "%hho", 0xff),
    // 'x', 'X'.
    ROW("0", "%x", 0),
    ROW("0x0", "%#x", 0),
    ROW("", "%#.0x", 0),
    ROW("ff", "%x", 255),
    ROW("FF", "%X", 255),
    ROW("0XFF", "%#X", 255),
    ROW("0xff", "%#x", 255),
    ROW("0x00ff", "%#06x", 255),
    ROW("  0xff", "%#6x", 255),
    ROW("0xff  |", "%-#6x|", 255),
    ROW("000000FF", "%08X", 255),
    ROW("0x000ff", "%#.5x", 255),
    ROW("123456789abcdef0", "%llx", 0x123456789abcdef0ull),
    ROW("FFFFFFFFFFFFFFFF", "%llX", UINT64_MAX),
    ROW("ffff", "%hx", 0xabcffff),
    ROW("deadbeef", "%lx", 0xdeadbeefu),
    // 'p': 32-bit, precision 8 by default, modifiers ignored.
    ROW("00001234", "%p", reinterpret_cast<void*>(0x1234)),
    ROW("0x00001234", "%#p", reinterpret_cast<void*>(0x1234)),
    ROW("1234", "%.4p", reinterpret_cast<void*>(0x1234)),
    ROW("  00001234", "%10p", reinterpret_cast<void*>(0x1234)),
    ROW("00001234 7", "%llp %d", reinterpret_cast<void*>(0x1234), 7),
    ROW("00000000", "%p", nullptr),
    ROW("", "%.0p", nullptr),
    ROW("1234", "%.0p", reinterpret_cast<void*>(0x1234)),
    // '*' width and precision.
    ROW("   42", "%*d", 5, 42),
    ROW("42   |", "%*d|", -5, 42),
    ROW("42   |", "%0*d|", -5, 42),
    ROW("007", "%.*d", 3, 7),
    ROW("7", "%.*d", -1, 7),
    ROW("00007", "%05.*d", -1, 7),
    ROW("00042", "%0*d", 5, 42),
    ROW("  ab", "%*.*s", 4, 2, "abc"),
    // Unknown conversions end the output.
    ROW("a", "a%qb"),
    ROW("a", "a%"),
    ROW("a", "a%5%b"),
    ROW("a", "a%-%b"),
    ROW("a", "a%.3%b"),
    ROW("a", "a%hh%b"),
    ROW("a", "a%zu", 1),
    ROW("a", "a%Lf", 1),
    ROW("a", "a%jd", 1),
    ROW("1", "%d%lq%d", 1, 2),
    ROW("x1", "x%lld%", 1ll),
};

TEST(FormatText, TableOfConversions) {
    for (const row& r : ROWS) {
        SCOPED_TRACE(testing::Message() << "line " << r.line);
        char buf[128];
        memset(buf, 0x5a, sizeof buf);
        int n = r.call(buf, sizeof buf);
        int expected_n = r.result >= 0 ? r.result : static_cast<int>(r.expected.size());
        EXPECT_EQ(n, expected_n);
        EXPECT_EQ(std::string(buf, r.expected.size()), r.expected);
        EXPECT_EQ(buf[r.expected.size()], '\0');
    }
}

// The same rows into every smaller buffer: never a byte past the size, always
// terminated, the same result, and the stored text a prefix of the whole one
// (shorter only where a UTF-8 sequence did not fit whole).
TEST(FormatText, EverySizeIsRespected) {
    for (const row& r : ROWS) {
        SCOPED_TRACE(testing::Message() << "line " << r.line);
        size_t full = r.expected.size();
        for (uint32_t size = 0; size <= full + 1; ++size) {
            std::vector<char> buf(size + 16, '\x5a');
            int n = r.call(buf.data(), size);
            EXPECT_EQ(n, static_cast<int>(full));
            for (size_t i = size; i < buf.size(); ++i) {
                ASSERT_EQ(buf[i], '\x5a') << "byte " << i << " written with size " << size;
            }
            if (size == 0) {
                continue;
            }
            size_t stored = std::min<size_t>(full, size - 1);
            ASSERT_EQ(buf[stored], '\0');
            // Either the whole prefix, or cut earlier by a NUL at the start
            // of a multi-byte sequence.
            std::string got(buf.data(), stored);
            size_t cut = got.find('\0');
            if (cut == std::string::npos || r.expected.compare(0, stored, got) == 0) {
                EXPECT_EQ(r.expected.compare(0, stored, got), 0) << "size " << size;
            } else {
                EXPECT_EQ(r.expected.compare(0, cut, got, 0, cut), 0) << "size " << size;
                EXPECT_GE(static_cast<unsigned char>(r.expected[cut]), 0xc0u) << "cut not at a sequence start";
            }
        }
    }
}

TEST(FormatText, TruncationKeepsWholeCharactersOnly) {
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(format_text(buf, 4, "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'Z');

    const char16_t e_acute[] = {0x00e9, 0};
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(format_text(buf, 2, "%ls", e_acute), 2);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(buf[2], 'Z');
    EXPECT_EQ(format_text(buf, 3, "%ls", e_acute), 2);
    EXPECT_STREQ(buf, "\xc3\xa9");
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(format_text(buf, 4, "ab%lsc", e_acute), 5);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(buf[3], '\0');
    EXPECT_EQ(buf[4], 'Z');
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(format_text(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(format_text(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(format_text(buf, 1, "abc"), 3);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'Z');
    // 8-bit text may be cut inside a character.
    EXPECT_EQ(format_text(buf, 2, "%s", "\xc3\xa9"), 2);
    EXPECT_STREQ(buf, "\xc3");
}

// Bytes that end right in front of an inaccessible page: a read of one byte
// more faults.
class guarded_text {
public:
    guarded_text(const void* data, size_t size) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        map_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
        if (map_ != nullptr) {
            mprotect(map_ + page_, page_, PROT_NONE);
            memcpy(map_ + page_ - size, data, size);
        }
        start_ = map_ == nullptr ? nullptr : map_ + page_ - size;
    }
    ~guarded_text() {
        if (map_ != nullptr) {
            munmap(map_, 2 * page_);
        }
    }
    guarded_text(const guarded_text&) = delete;
    guarded_text& operator=(const guarded_text&) = delete;
    const uint8_t* data() const { return start_; }

private:
    size_t page_ = 0;
    uint8_t* map_ = nullptr;
    const uint8_t* start_ = nullptr;
};

// A precision bounds what is read, not only what is written: texts without a
// terminator that end at an inaccessible page are read no further than the
// precision asks.
TEST(FormatText, PrecisionStopsTheReadAtTheText) {
    char buf[16];
    guarded_text ab("ab", 2);
    ASSERT_NE(ab.data(), nullptr);
    EXPECT_EQ(format_text(buf, sizeof buf, "%.2s|", ab.data()), 3);
    EXPECT_STREQ(buf, "ab|");
    EXPECT_EQ(format_text(buf, sizeof buf, "%.*s|", 1, ab.data()), 2);
    EXPECT_STREQ(buf, "a|");

    const char16_t units[] = {u'a', 0x00e9, 0xd83d};  // no terminator
    guarded_text wide(units, sizeof units);
    ASSERT_NE(wide.data(), nullptr);
    EXPECT_EQ(format_text(buf, sizeof buf, "%.3ls|", wide.data()), 4);
    EXPECT_STREQ(buf, "a\xc3\xa9|");
    // The high surrogate at the end would need 3 bytes more: exactly the
    // precision, so it is dropped before the unit after it is looked at.
    EXPECT_EQ(format_text(buf, sizeof buf, "%.6ls|", wide.data()), 4);
    EXPECT_STREQ(buf, "a\xc3\xa9|");
    EXPECT_EQ(format_text(buf, sizeof buf, "%.*ls|", 1, wide.data()), 2);
    EXPECT_STREQ(buf, "a|");
    // A precision met exactly by the last unit: the unit after it is not read.
    guarded_text two(units, 2 * sizeof(char16_t));
    ASSERT_NE(two.data(), nullptr);
    EXPECT_EQ(format_text(buf, sizeof buf, "%.3ls|", two.data()), 4);
    EXPECT_STREQ(buf, "a\xc3\xa9|");
}

// Mended faults: width and precision digits saturate instead of overflowing
// (a wrapping reader would give 1215752191 here, a signed one is undefined),
// the smallest int as a '*' width is negated without overflow, and the
// position does not wrap when the output exceeds 4 GiB.
TEST(FormatText, HugeWidthsAndPrecisionsAreSafe) {
    char buf[16];
    EXPECT_EQ(format_text(buf, sizeof buf, "%99999999999d", 1), INT32_MAX);
    EXPECT_EQ(std::string(buf), std::string(15, ' '));
    EXPECT_EQ(format_text(buf, sizeof buf, "%.99999999999d", 1), INT32_MAX);
    EXPECT_EQ(std::string(buf), std::string(15, '0'));
    EXPECT_EQ(format_text(buf, sizeof buf, "%2147483647d", 1), INT32_MAX);
    EXPECT_EQ(format_text(buf, sizeof buf, "%2147483646dX", 1), INT32_MAX);
    EXPECT_EQ(format_text(buf, sizeof buf, "%2147483645dX", 1), INT32_MAX - 1);
    EXPECT_EQ(format_text(buf, sizeof buf, "%*d", INT32_MIN, 1), INT32_MAX);
    EXPECT_EQ(std::string(buf), "1" + std::string(14, ' '));
    EXPECT_EQ(format_text(buf, sizeof buf, "%.*d", INT32_MIN, 5), 1);
    EXPECT_STREQ(buf, "5");
    // Three fields of 2^31 - 1 bytes: 6 GiB of output. A 32-bit position
    // would wrap and write the tail over the head.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(format_text(buf, 8, "%2147483647s%2147483647s%2147483647sTAIL", "a", "b", "c"), INT32_MAX);
    EXPECT_EQ(std::string(buf), std::string(7, ' '));
}

TEST(FormatText, FourDigitGroupsAreExactForEveryValue) {
    char digits[5] = {};
    for (uint32_t v = 0; v < 10000; ++v) {
        char* start = emit_4_digits(digits + 4, v);
        ASSERT_EQ(start, digits);
        char expect[8];
        snprintf(expect, sizeof expect, "%04u", v);
        ASSERT_STREQ(digits, expect) << v;
    }
    EXPECT_EQ(emit_low_4_digits(digits + 4, 123456789), 12345u);
    EXPECT_STREQ(digits, "6789");
    EXPECT_EQ(emit_low_4_digits(digits + 4, 0xffffffffu), 429496u);
    EXPECT_STREQ(digits, "7295");
    // The quotient by multiplication, against the division, at every
    // multiple of 10000 and its neighbours up to 2^32 (where a quotient
    // by reciprocal goes wrong first).
    for (uint64_t m = 0; m <= 0xffffffffull; m += 10000) {
        for (uint64_t v = m == 0 ? 0 : m - 1; v <= m + 1 && v <= 0xffffffffull; ++v) {
            uint32_t q = emit_low_4_digits(digits + 4, static_cast<uint32_t>(v));
            ASSERT_EQ(q, static_cast<uint32_t>(v / 10000)) << v;
            ASSERT_EQ(static_cast<uint32_t>(atoi(digits)), static_cast<uint32_t>(v % 10000)) << v;
        }
    }
}

TEST(FormatText, SixtyFourBitDecimalAgreesWithTheHost) {
    std::vector<uint64_t> values;
    for (uint64_t p = 1; p != 0 && p <= UINT64_MAX / 10; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
    }
    for (int s = 0; s < 64; s += 16) {
        values.push_back((1ull << s) - 1);
        values.push_back(1ull << s);
    }
    values.push_back(UINT64_MAX);
    values.push_back(UINT64_MAX - 1);
    std::mt19937_64 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        uint64_t v = rng();
        values.push_back(v >> (rng() & 63));
    }
    for (uint64_t v : values) {
        char ours[32], host[32];
        int n = format_text(ours, sizeof ours, "%llu", static_cast<unsigned long long>(v));
        int m = snprintf(host, sizeof host, "%llu", static_cast<unsigned long long>(v));
        ASSERT_EQ(n, m);
        ASSERT_STREQ(ours, host);
        n = format_text(ours, sizeof ours, "%lld", static_cast<long long>(v));
        m = snprintf(host, sizeof host, "%lld", static_cast<long long>(v));
        ASSERT_EQ(n, m);
        ASSERT_STREQ(ours, host);
    }
}

TEST(FormatText, ReadFormatNumber) {
    struct number_case {
        const char* text;
        int32_t value;
        size_t consumed;
    };
    const number_case cases[] = {
        {"123x", 123, 3}, {"0", 0, 1}, {"x", 0, 0}, {"", 0, 0}, {"2147483647", INT32_MAX, 10},
        {"2147483648", INT32_MAX, 10}, {"99999999999999999999z", INT32_MAX, 20}, {"007", 7, 3},
    };
    for (const number_case& c : cases) {
        const char* p = c.text;
        va_list* none = nullptr;
        EXPECT_EQ(read_format_number(&p, none), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
    }
}

// Differential against the host's snprintf on the subset where both agree:
// no %p, no UTF-16, no '#' with a zero hexadecimal value (the host prints no
// prefix there), no '0' flag with 'c' or 's', and 'l' only where long is 32
// bits.
std::string random_directive(std::mt19937& rng, bool* takes_star_w, bool* takes_star_p, char* conv, int* mod) {
    static const char flag_chars[] = "-+ #0";
    static const char convs[] = "diuoxXcs";
    std::string dir = "%";
    int nflags = rng() % 4;
    for (int i = 0; i < nflags; ++i) {
        dir += flag_chars[rng() % 5];
    }
    *takes_star_w = false;
    *takes_star_p = false;
    switch (rng() % 4) {
    case 1: dir += std::to_string(rng() % 25); break;
    case 2: dir += "*"; *takes_star_w = true; break;
    default: break;
    }
    switch (rng() % 4) {
    case 1: dir += "." + std::to_string(rng() % 25); break;
    case 2: dir += ".*"; *takes_star_p = true; break;
    case 3: dir += "."; break;
    default: break;
    }
    *conv = convs[rng() % 8];
    *mod = 0;
    if (*conv != 'c' && *conv != 's') {
        int choices = sizeof(long) == 4 ? 5 : 4;
        *mod = rng() % choices;  // 0 none, 1 hh, 2 h, 3 ll, 4 l
        static const char* const mods[] = {"", "hh", "h", "ll", "l"};
        dir += mods[*mod];
    } else {
        std::string cleaned;
        for (char c : dir) {
            if (c != '0' || cleaned.empty() || cleaned.back() == '.' || isdigit(static_cast<unsigned char>(cleaned.back()))) {
                cleaned += c;
            }
        }
        dir = cleaned;
    }
    dir += *conv;
    return dir;
}

TEST(FormatText, AgreesWithHostSnprintfOnTheCommonSubset) {
    std::mt19937 rng(77);
    std::mt19937_64 vals(99);
    const char* texts[] = {"", "a", "hello", "some longer text here"};
    int checked = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        bool sw, sp;
        char conv;
        int mod;
        std::string dir = random_directive(rng, &sw, &sp, &conv, &mod);
        int w = static_cast<int>(rng() % 41) - 20;
        int p = static_cast<int>(rng() % 30) - 5;
        uint64_t v = vals() >> (vals() % 64);
        if (rng() % 8 == 0) {
            v = 0;
        }
        uint64_t effective = mod == 3 ? v : mod == 1 ? (v & 0xff) : mod == 2 ? (v & 0xffff) : (v & 0xffffffffu);
        if ((conv == 'x' || conv == 'X' || conv == 'o') && dir.find('#') != std::string::npos && effective == 0) {
            continue;
        }
        if (conv == 'c' && v % 256 == 0) {
            v = 'q';
        }
        std::string fmt = "<" + dir + ">";
        uint32_t size = rng() % 60;
        char ours[80], host[80];
        memset(ours, 0x5a, sizeof ours);
        memset(host, 0x5a, sizeof host);
        int n, m;
        // Every combination of the optional '*' arguments and the value's type.
        auto run = [&](auto value) {
            if (sw && sp) {
                n = format_text(ours, size, fmt.c_str(), w, p, value);
                m = snprintf(host, size, fmt.c_str(), w, p, value);
            } else if (sw) {
                n = format_text(ours, size, fmt.c_str(), w, value);
                m = snprintf(host, size, fmt.c_str(), w, value);
            } else if (sp) {
                n = format_text(ours, size, fmt.c_str(), p, value);
                m = snprintf(host, size, fmt.c_str(), p, value);
            } else {
                n = format_text(ours, size, fmt.c_str(), value);
                m = snprintf(host, size, fmt.c_str(), value);
            }
        };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        if (conv == 's') {
            run(texts[v % 4]);
        } else if (mod == 3) {
            run(static_cast<unsigned long long>(v));
        } else if (mod == 4) {
            run(static_cast<unsigned long>(static_cast<uint32_t>(v)));
        } else {
            run(static_cast<unsigned>(v));
        }
#pragma GCC diagnostic pop
        ASSERT_EQ(n, m) << fmt << " size " << size;
        ASSERT_EQ(memcmp(ours, host, sizeof ours), 0) << fmt << " size " << size << ": '" << ours << "' vs '" << host << "'";
        ++checked;
    }
    EXPECT_GT(checked, 15000);
}

}  // namespace
