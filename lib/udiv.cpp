// Shift-and-subtract division: the divisor is lined up under the dividend's
// highest set bit and taken off once per quotient bit, at most 32 steps.
#include "udiv.h"

uint32_t udivmod32(uint32_t dividend, uint32_t divisor, uint32_t* remainder) {
    if (divisor == 0) {
        report_divide_by_zero();
    }
    uint32_t quotient = 0;
    if (dividend >= divisor) {
        // Both are non-zero here, so the leading-zero counts are defined.
        int shift = __builtin_clz(divisor) - __builtin_clz(dividend);
        uint32_t step = divisor << shift;
        for (int bit = shift; bit >= 0; --bit) {
            quotient <<= 1;
            if (dividend >= step) {
                dividend -= step;
                quotient |= 1;
            }
            step >>= 1;
        }
    }
    if (remainder != nullptr) {
        *remainder = dividend;
    }
    return quotient;
}

uint32_t udiv32(uint32_t dividend, uint32_t divisor) {
    return udivmod32(dividend, divisor, nullptr);
}
