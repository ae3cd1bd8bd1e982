// Unsigned 32-bit division for code that must not call the compiler's
// run-time division helpers (the image links no libgcc division routines).
// A zero divisor ends in report_divide_by_zero, which never returns.
#pragma once

#include <stdint.h>

// Defined by the boot wrapper (boot/halt.S, unmangled): halts with
// "Attempting division by 0!".
extern "C" [[noreturn]] void report_divide_by_zero();

// dividend / divisor, rounded towards zero.
uint32_t udiv32(uint32_t dividend, uint32_t divisor);

// dividend / divisor; the remainder is stored when remainder is not NULL.
// Nothing is stored when the divisor is 0.
uint32_t udivmod32(uint32_t dividend, uint32_t divisor, uint32_t* remainder);
