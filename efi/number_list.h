// Readers for numbers written in option values: comma-separated integer lists
// with ranges ("1,3-5,8") and sizes with a binary unit suffix ("16M").
#pragma once

#include <stdint.h>

enum int_token_kind : int {
    INT_TOKEN_NONE = 0,   // no number (or no text left)
    INT_TOKEN_LAST = 1,   // a number that ends the list
    INT_TOKEN_COMMA = 2,  // a number followed by ','; the cursor is past the comma
    INT_TOKEN_RANGE = 3,  // a number followed by '-'; the cursor is on the '-'
};

// Reads one integer (an optional '-', then a number with automatic base) at
// *cursor. The value is stored in *out_value when out_value is not NULL; the
// cursor moves past what was read. When no digit is found the cursor and the
// value are left alone.
int scan_int_token(const char** cursor, int32_t* out_value);

// Reads a list of integers and ranges a-b (a to b inclusive) into
// ints[1..count-1] and stores the number of values in ints[0]. With count 0
// only the number of values is wanted: ints[0] is then also the scratch slot
// and receives the count at the end. Returns where the scan stopped.
const char* scan_int_list(const char* text, int32_t count, int32_t* ints);

// Reads a number with automatic base and an optional suffix K, M, G, T, P or E
// (either case; powers of 1024). *end_out, when end_out is not NULL, receives
// the position after the number and its suffix. Bits shifted out are lost.
uint64_t parse_size_with_suffix(const char* text, const char** end_out);
