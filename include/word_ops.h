// Small integer and text helpers written out in full because the freestanding
// build must not call the library for them: the image links no 64-bit shift
// helper, and not every freestanding header set declares strnlen under strict
// C++. Header-only, usable from every part of the image and from the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// value << shift for shift below 64, built from 32-bit shifts so that no
// 64-bit shift helper is called on the image's processor.
inline uint64_t shift_left_u64(uint64_t value, uint32_t shift) {
    uint32_t lo = static_cast<uint32_t>(value);
    uint32_t hi = static_cast<uint32_t>(value >> 32);
    if (shift >= 32) {
        hi = lo << (shift - 32);
        lo = 0;
    } else if (shift != 0) {
        hi = (hi << shift) | (lo >> (32 - shift));
        lo <<= shift;
    }
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The bytes of text before its NUL, at most limit; reads no byte past them.
inline size_t bounded_length(const char* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n] != '\0') {
        ++n;
    }
    return n;
}
