// The EFI stub's text formatter: printf-style, into a caller's buffer of
// fixed size, never past it. No allocation, no 64-bit division, no floating
// point. UTF-16 arguments (%ls, %lc) are written as UTF-8 and never split.
//
// Conversions: c s d i u o x X p and %%; flags - + space # 0; width and
// precision as digits or '*'; length modifiers hh h l ll (numbers). 'c' and
// 's' read one 32-bit argument whatever the modifier; 'l' alone makes them
// UTF-16. An unknown conversion ends the output there.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Formats into buffer (size bytes, the NUL included). Returns the length of
// the complete output without its NUL, which exceeds size - 1 when the output
// was cut (saturated at INT32_MAX). When size is not 0 the buffer is always
// NUL-terminated; with size 0 nothing is stored.
int format_text_va(char* buffer, uint32_t size, const char* format, va_list args);
// (No printf format attribute: "%ls" takes 16-bit text here, which the
// compiler's checker would take for wchar_t.)
int format_text(char* buffer, uint32_t size, const char* format, ...);

// Reads a width or precision at *format: a run of decimal digits (the cursor
// moves past it; values beyond INT32_MAX saturate), or '*', which takes the
// next int argument. Anything else gives 0 and moves nothing.
int32_t read_format_number(const char** format, va_list* args);

// Writes value (below 10000) as four decimal digits, leading zeros kept, into
// the four bytes before end; returns end - 4, the end for the next group.
char* emit_4_digits(char* end, uint32_t value);

// emit_4_digits of value % 10000 before end; returns value / 10000.
uint32_t emit_low_4_digits(char* end, uint32_t value);
