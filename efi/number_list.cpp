// Integer lists and sized values. Both readers stop at the first character they
// cannot use and report where; they never fail.
#include "number_list.h"

#include "parse_number.h"
#include "word_ops.h"

int scan_int_token(const char** cursor, int32_t* out_value) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') {
        return INT_TOKEN_NONE;
    }
    const char* start = *cursor;
    const char* digits = start;
    bool negative = false;
    if (*digits == '-') {
        negative = true;
        ++digits;
    }
    const char* end = digits;
    uint64_t magnitude = parse_unsigned_auto(digits, &end);
    if (end == digits) {
        return INT_TOKEN_NONE;
    }
    // The value is the low 32 bits of the (negated) number; unsigned
    // arithmetic keeps the negation of any value defined.
    uint32_t low = static_cast<uint32_t>(magnitude);
    if (negative) {
        low = 0u - low;
    }
    if (out_value != nullptr) {
        *out_value = static_cast<int32_t>(low);
    }
    *cursor = end;
    if (*end == ',') {
        *cursor = end + 1;
        return INT_TOKEN_COMMA;
    }
    if (*end == '-') {
        return INT_TOKEN_RANGE;
    }
    return INT_TOKEN_LAST;
}

const char* scan_int_list(const char* text, int32_t count, int32_t* ints) {
    const char* cursor = text;
    // Slot positions and range lengths are kept in 64 bits: a range such as
    // "-2147483648-2147483647" spans more values than a 32-bit int can count.
    int64_t i = 1;
    while (count == 0 || i < count) {
        int32_t* slot = count == 0 ? &ints[0] : &ints[i];
        int r = scan_int_token(&cursor, slot);
        if (r == INT_TOKEN_NONE) {
            break;
        }
        if (r == INT_TOKEN_RANGE) {
            int64_t a = *slot;
            ++cursor;  // over the '-'; b is read again as the next token
            int64_t b = parse_signed_auto(cursor, nullptr);
            if (b < a) {
                break;
            }
            if (count != 0) {
                int64_t n = i;
                for (int64_t v = a; v < b && n < count; ++v, ++n) {
                    ints[n] = static_cast<int32_t>(v);
                }
            }
            i += b - a;
            if (count != 0 && i > count) {
                i = count;
                break;
            }
            continue;
        }
        ++i;
        if (r == INT_TOKEN_LAST) {
            break;
        }
    }
    int64_t values = i - 1;
    if (values > INT32_MAX) {
        values = INT32_MAX;
    }
    ints[0] = static_cast<int32_t>(values);
    return cursor;
}

uint64_t parse_size_with_suffix(const char* text, const char** end_out) {
    const char* end = text;
    uint64_t value = parse_unsigned_auto(text, &end);
    uint32_t shift = 0;
    // A suffix counts only after a number: with no digit nothing is read.
    switch (end == text ? '\0' : *end) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        case 'P': case 'p': shift = 50; break;
        case 'E': case 'e': shift = 60; break;
        default: break;
    }
    if (shift != 0) {
        value = shift_left_u64(value, shift);
        ++end;
    }
    if (end_out != nullptr) {
        *end_out = end;
    }
    return value;
}
