// The number readers: base detection, the digits each base takes, where the
// reader stops, 64-bit wrap-around and the signed form's 32-bit result.
#include <gtest/gtest.h>

#include "parse_number.h"

namespace {

TEST(ParseUnsignedAuto, Table) {
    struct number_case {
        const char* text;
        uint64_t value;
        size_t consumed;
    };
    const number_case cases[] = {
        {"0", 0, 1},
        {"123", 123, 3},
        {"123abc", 123, 3},
        {"0x1f", 31, 4},
        {"0X1F", 31, 4},
        {"0xAbCdEf", 0xabcdef, 8},
        {"0x", 0, 1},      // no hexadecimal digit: base 8, the 0 is the number
        {"0xg", 0, 1},
        {"010", 8, 3},
        {"08", 0, 1},      // 8 is no octal digit
        {"0777", 511, 4},
        {"", 0, 0},
        {"x", 0, 0},
        {"-5", 0, 0},      // no sign
        {" 5", 0, 0},      // no blanks
        {"18446744073709551615", UINT64_MAX, 20},
        {"18446744073709551616", 0, 20},  // wraps: low 64 bits
        {"0xffffffffffffffff", UINT64_MAX, 18},
        {"0x10000000000000000", 0, 19},
        {"9a", 9, 1},
        {"0x1F,", 31, 4},
    };
    for (const number_case& c : cases) {
        const char* end = reinterpret_cast<const char*>(1);
        EXPECT_EQ(parse_unsigned_auto(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
        EXPECT_EQ(parse_unsigned_auto(c.text, nullptr), c.value) << c.text;
    }
}

TEST(ParseSignedAuto, Table) {
    struct number_case {
        const char* text;
        int32_t value;
        size_t consumed;
    };
    const number_case cases[] = {
        {"5", 5, 1},
        {"-5", -5, 2},
        {"-0x10", -16, 5},
        {"-", 0, 0},
        {"--5", 0, 0},
        {"x", 0, 0},
        {"2147483647", INT32_MAX, 10},
        {"2147483648", INT32_MIN, 10},   // low 32 bits
        {"-2147483648", INT32_MIN, 11},  // negated without overflow
        {"4294967295", -1, 10},
        {"-4294967296", 0, 11},
        {"-010", -8, 4},
    };
    for (const number_case& c : cases) {
        const char* end = reinterpret_cast<const char*>(1);
        EXPECT_EQ(parse_signed_auto(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

}  // namespace
