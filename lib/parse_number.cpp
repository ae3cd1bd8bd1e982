/*
 * Turns command-line text into integers, finding the base from the prefix. The signed reader
 * handles a minus itself and hands the rest to the unsigned one, whose end position tells it
 * whether there was a digit.
 */
#include "parse_number.h"

namespace {

// The value of a digit character, or 255 for anything else.
unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a') + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A') + 10;
    }
    return 255;
}

}  // namespace

uint64_t parse_unsigned_auto(const char* text, const char** end) {
    const char* p = text;
    unsigned base = 10;
    if (p[0] == '0') {
        if ((p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
            base = 16;
            p += 2;
        } else {
            // The leading 0 is not skipped, so it counts as a digit: "0" gives 0 with the end
            // after it, and "08" stops at the 8.
            base = 8;
        }
    }
    uint64_t value = 0;
    const char* start = p;
    for (;;) {
        unsigned d = digit_value(*p);
        if (d >= base) {
            break;
        }
        // Multiplying by a small constant stays inline on 32-bit ARM (no
        // run-time helper); unsigned arithmetic wraps on overflow.
        value = value * base + d;
        ++p;
    }
    if (end != nullptr) {
        *end = p == start ? text : p;
    }
    return value;
}

int32_t parse_signed_auto(const char* text, const char** end) {
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    const char* stop = p;
    uint32_t low = static_cast<uint32_t>(parse_unsigned_auto(p, &stop));
    if (stop == p) {
        if (end != nullptr) {
            *end = text;
        }
        return 0;
    }
    if (negative) {
        // Negating as unsigned wraps modulo 2^32, so "-1" becomes 0xffffffff and then -1.
        low = 0u - low;
    }
    if (end != nullptr) {
        *end = stop;
    }
    return static_cast<int32_t>(low);
}
