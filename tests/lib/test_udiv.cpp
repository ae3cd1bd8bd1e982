// The division routine against the processor's own division, and its stop on
// a zero divisor.
#include <csetjmp>
#include <cstdint>

#include <gtest/gtest.h>

#include "udiv.h"

namespace {

// Division results are checked against a fixed table, then against the / and % operators on
// generated operands, and finally with a zero divisor. In that last case the hook counts its call
// and jumps back through this shared buffer, so setjmp must have filled it, in a frame still
// active, before a division reaches the hook.
std::jmp_buf g_divide_by_zero_exit;
int g_divide_by_zero_calls = 0;

}  // namespace

// The boot wrapper halts here; the test returns to the case instead.
extern "C" [[noreturn]] void report_divide_by_zero() {
    ++g_divide_by_zero_calls;
    // The hook may not return to the division; the value 1 makes setjmp yield nonzero, so the test
    // skips the division the second time.
    std::longjmp(g_divide_by_zero_exit, 1);
}

namespace {

struct division_case {
    uint32_t dividend;
    uint32_t divisor;
    uint32_t quotient;
    uint32_t remainder;
};

// Divisors with the top bit set leave no room to shift left in 32 bits: 0xffffffff / 0x80000001
// gives 1, remainder 0x7ffffffe. 163879 / 40 leaves 39, the largest remainder that divisor allows.
const division_case CASES[] = {
    {0, 1, 0, 0},
    {1, 1, 1, 0},
    {7, 2, 3, 1},
    {5, 7, 0, 5},
    {0xffffffffu, 1, 0xffffffffu, 0},
    {0xffffffffu, 0xffffffffu, 1, 0},
    {0xfffffffeu, 0xffffffffu, 0, 0xfffffffeu},
    {0xffffffffu, 0x80000000u, 1, 0x7fffffffu},
    {0xffffffffu, 0x80000001u, 1, 0x7ffffffeu},
    {0x80000000u, 3, 0x2aaaaaaau, 2},
    {4096 * 40 + 39, 40, 4096, 39},
    {1000000, 10000, 100, 0},
    {0x12345678u, 0x10u, 0x1234567u, 8},
    {0x10000u, 0x10001u, 0, 0x10000u},
};

TEST(Udiv, TableOfCases) {
    for (const division_case& c : CASES) {
        SCOPED_TRACE(testing::Message() << c.dividend << " / " << c.divisor);
        // No row expects this value, so a remainder that was not stored shows up.
        uint32_t remainder = 0xdeadbeef;
        EXPECT_EQ(udivmod32(c.dividend, c.divisor, &remainder), c.quotient);
        EXPECT_EQ(remainder, c.remainder);
        EXPECT_EQ(udiv32(c.dividend, c.divisor), c.quotient);
        EXPECT_EQ(udivmod32(c.dividend, c.divisor, nullptr), c.quotient);
    }
}

// Operands of every magnitude: a random word shifted right by a random amount,
// so that short and long quotients are both common.
TEST(Udiv, AgreesWithHardwareDivision) {
    // The fixed seed repeats the same operands on each run. It must not be zero, because the xor
    // and shift steps would then yield zero forever.
    uint32_t state = 0x9e3779b9u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int i = 0; i < 200000; ++i) {
        // The mask keeps the shift at 31 or less, as shifting a 32-bit value by 32 or more is
        // undefined.
        uint32_t dividend = next() >> (next() & 31);
        uint32_t divisor = next() >> (next() & 31);
        // The shift can leave zero, as 5 >> 3 does, and this case has no jump buffer set for the
        // hook.
        if (divisor == 0) {
            divisor = 1;
        }
        uint32_t remainder = 0;
        uint32_t quotient = udivmod32(dividend, divisor, &remainder);
        ASSERT_EQ(quotient, dividend / divisor) << dividend << " / " << divisor;
        ASSERT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;
    }
}

TEST(Udiv, ZeroDivisorReachesTheHookAndStoresNothing) {
    const uint32_t dividends[] = {0, 1, 0xffffffffu};
    for (uint32_t dividend : dividends) {
        for (int with_remainder = 0; with_remainder < 2; ++with_remainder) {
            g_divide_by_zero_calls = 0;
            // Both locals are volatile because a plain local changed between setjmp and longjmp
            // has an indeterminate value afterwards.
            volatile uint32_t remainder = 0x5a5a5a5au;
            volatile bool returned = false;
            if (setjmp(g_divide_by_zero_exit) == 0) {
                if (with_remainder) {
                    udivmod32(dividend, 0, const_cast<uint32_t*>(&remainder));
                } else {
                    udiv32(dividend, 0);
                }
                // Reached only if the division comes back normally, which the check below rejects.
                returned = true;
            }
            EXPECT_FALSE(returned) << dividend;
            EXPECT_EQ(g_divide_by_zero_calls, 1) << dividend;
            EXPECT_EQ(remainder, 0x5a5a5a5au) << dividend;
        }
    }
}

}  // namespace
