// The integer-list and size readers over the cases of their contract, with the
// caller's array guarded past the count it gave.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "number_list.h"

namespace {

constexpr int32_t GUARD = 0x5eed5eed;

struct token_case {
    const char* text;
    int result;
    int32_t value;       // expected value when result != 0
    size_t cursor_after; // expected cursor offset from the start
};

const token_case TOKEN_CASES[] = {
    {"12abc", INT_TOKEN_LAST, 12, 2},
    {"0x1f,", INT_TOKEN_COMMA, 31, 5},
    {"0X1F,7", INT_TOKEN_COMMA, 31, 5},
    {"010", INT_TOKEN_LAST, 8, 3},
    {"0", INT_TOKEN_LAST, 0, 1},
    {"0x", INT_TOKEN_LAST, 0, 1},
    {"3-", INT_TOKEN_RANGE, 3, 1},
    {"-5", INT_TOKEN_LAST, -5, 2},
    {"-5,", INT_TOKEN_COMMA, -5, 3},
    {"-0x10-", INT_TOKEN_RANGE, -16, 5},
    {"4294967297", INT_TOKEN_LAST, 1, 10},
    {"-2147483648", INT_TOKEN_LAST, INT32_MIN, 11},
    {"2147483648", INT_TOKEN_LAST, INT32_MIN, 10},
    {"9 ", INT_TOKEN_LAST, 9, 1},
    // No number: cursor and value untouched.
    {"", INT_TOKEN_NONE, 0, 0},
    {"x1", INT_TOKEN_NONE, 0, 0},
    {"-x", INT_TOKEN_NONE, 0, 0},
    {"-", INT_TOKEN_NONE, 0, 0},
    {",1", INT_TOKEN_NONE, 0, 0},
    {" 1", INT_TOKEN_NONE, 0, 0},
    {"+1", INT_TOKEN_NONE, 0, 0},
};

TEST(ScanIntToken, TableOfCases) {
    for (const token_case& c : TOKEN_CASES) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text;
        int32_t value = GUARD;
        int result = scan_int_token(&cursor, &value);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cursor - c.text, static_cast<ptrdiff_t>(c.cursor_after));
        EXPECT_EQ(value, c.result == INT_TOKEN_NONE ? GUARD : c.value);

        // Without a place for the value the scan moves the same way.
        const char* bare = c.text;
        EXPECT_EQ(scan_int_token(&bare, nullptr), c.result);
        EXPECT_EQ(bare, cursor);
    }
}

TEST(ScanIntToken, NullCursorGivesNoNumber) {
    int32_t value = GUARD;
    EXPECT_EQ(scan_int_token(nullptr, &value), INT_TOKEN_NONE);
    const char* cursor = nullptr;
    EXPECT_EQ(scan_int_token(&cursor, &value), INT_TOKEN_NONE);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(value, GUARD);
}

struct list_case {
    const char* text;
    int32_t count;
    std::vector<int32_t> values;  // what ints[1..] must hold
    size_t stop;                  // offset of the returned cursor
};

const list_case LIST_CASES[] = {
    {"1,3-5,8", 10, {1, 3, 4, 5, 8}, 7},
    {"-2-1", 10, {-2, -1, 0, 1}, 4},
    {"7", 10, {7}, 1},
    {"1,x", 10, {1}, 2},
    {"5-3", 10, {}, 2},
    {"1-10", 4, {1, 2, 3}, 2},
    {"1-3", 4, {1, 2, 3}, 3},
    {"1-4", 4, {1, 2, 3}, 2},
    {"1,2,3,4,5", 3, {1, 2}, 4},
    {"1,2,", 10, {1, 2}, 4},
    {"0x10,010,9", 10, {16, 8, 9}, 10},
    {"3-3", 10, {3}, 3},
    {"2-4,1-1", 10, {2, 3, 4, 1}, 7},
    {"4-2,9", 10, {}, 2},
    {"1-x", 10, {}, 2},
    {"", 10, {}, 0},
    {"1,2", 1, {}, 0},
    {"-3--1", 10, {-3, -2, -1}, 5},
    {"8 9", 10, {8}, 1},
};

TEST(ScanIntList, TableOfCasesWithGuardedArray) {
    for (const list_case& c : LIST_CASES) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" count " << c.count);
        std::vector<int32_t> ints(static_cast<size_t>(c.count) + 4, GUARD);
        const char* stop = scan_int_list(c.text, c.count, ints.data());
        EXPECT_EQ(stop - c.text, static_cast<ptrdiff_t>(c.stop));
        ASSERT_EQ(ints[0], static_cast<int32_t>(c.values.size()));
        for (size_t k = 0; k < c.values.size(); ++k) {
            EXPECT_EQ(ints[k + 1], c.values[k]) << "slot " << k + 1;
        }
        // Nothing at or past ints[count] is written.
        for (size_t k = static_cast<size_t>(c.count); k < ints.size(); ++k) {
            if (k == 0) continue;
            EXPECT_EQ(ints[k], GUARD) << "slot " << k;
        }
    }
}

// With count 0 only the number of values comes back, in ints[0], and the scan
// stops where the counted scan stops.
TEST(ScanIntList, CountOnlyWritesOnlyTheFirstSlot) {
    for (const list_case& c : LIST_CASES) {
        if (c.count < 10) continue;  // cases cut short by their count differ
        SCOPED_TRACE(c.text);
        int32_t ints[3] = {GUARD, GUARD, GUARD};
        const char* stop = scan_int_list(c.text, 0, ints);
        EXPECT_EQ(ints[0], static_cast<int32_t>(c.values.size()));
        EXPECT_EQ(stop - c.text, static_cast<ptrdiff_t>(c.stop));
        EXPECT_EQ(ints[1], GUARD);
        EXPECT_EQ(ints[2], GUARD);
    }
    int32_t n = GUARD;
    scan_int_list("1-10", 0, &n);
    EXPECT_EQ(n, 10);
}

// A range spanning the whole 32-bit range counts more values than an int
// holds: the count saturates instead of wrapping, and a bounded array is
// filled from the range's start.
TEST(ScanIntList, RangeOverTheWholeIntRange) {
    const char* text = "-2147483648-2147483647";
    int32_t n = GUARD;
    scan_int_list(text, 0, &n);
    EXPECT_EQ(n, INT32_MAX);

    int32_t ints[6];
    for (int32_t& v : ints) v = GUARD;
    scan_int_list(text, 5, ints);
    EXPECT_EQ(ints[0], 4);
    EXPECT_EQ(ints[1], INT32_MIN);
    EXPECT_EQ(ints[2], INT32_MIN + 1);
    EXPECT_EQ(ints[3], INT32_MIN + 2);
    EXPECT_EQ(ints[4], INT32_MIN + 3);
    EXPECT_EQ(ints[5], GUARD);
}

TEST(ScanIntList, NullTextGivesNoValues) {
    int32_t ints[2] = {GUARD, GUARD};
    EXPECT_EQ(scan_int_list(nullptr, 2, ints), nullptr);
    EXPECT_EQ(ints[0], 0);
    EXPECT_EQ(ints[1], GUARD);
}

struct size_case {
    const char* text;
    uint64_t value;
    size_t end;
};

const size_case SIZE_CASES[] = {
    {"4K", 4096, 2},
    {"3k", 3072, 2},
    {"1g", 1ull << 30, 2},
    {"2M", 2ull << 20, 2},
    {"1t", 1ull << 40, 2},
    {"1P", 1ull << 50, 2},
    {"1e", 1ull << 60, 2},
    {"10", 10, 2},
    {"3X", 3, 1},
    {"0x10M", 16ull << 20, 5},
    {"0x1E", 30, 4},
    {"16E", 0, 3},
    {"3E", 0x3000000000000000ull, 2},
    {"010K", 8 << 10, 4},
    {"0xK", 0, 1},
    {"7KB", 7 << 10, 2},
    // Bits shifted out of 64 are lost; halves are carried across correctly.
    {"0x123456789M", 0x12345678900000ull, 12},
    {"0x123456789T", 0x4567890000000000ull, 12},
    {"0x87654321G", 0x21d950c840000000ull, 11},
    {"0xabcdefP", 0x37bc000000000000ull, 9},
    {"0xffffffffffffffffK", 0xfffffffffffffc00ull, 19},
    // No number: nothing read, the suffix letter included.
    {"K", 0, 0},
    {"", 0, 0},
    {"-1K", 0, 0},
};

TEST(ParseSizeWithSuffix, TableOfCases) {
    for (const size_case& c : SIZE_CASES) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value);
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end));
        EXPECT_EQ(parse_size_with_suffix(c.text, nullptr), c.value);
    }
}

}  // namespace
