// Number readers for text written on the command line, with C-style base
// detection. Freestanding: no locale, no errno, no division.
#pragma once

#include <stdint.h>

// Reads an unsigned number at text: "0x" or "0X" followed by a hexadecimal
// digit selects base 16 (the prefix is skipped), else a leading '0' base 8,
// else base 10. Digits (0-9, a-f, A-F) are taken while their value is below
// the base; the value keeps the low 64 bits. No sign and no blanks are
// accepted. *end, when end is not NULL, receives the position after the last
// digit taken, or text itself when there was none (the result is then 0).
uint64_t parse_unsigned_auto(const char* text, const char** end);

// An optional '-', then parse_unsigned_auto; the result is the low 32 bits of
// the (negated) number, computed without signed overflow. Without a digit
// after the optional '-', *end receives text and the result is 0.
int32_t parse_signed_auto(const char* text, const char** end);
