// UTF-16 and UTF-8 helpers of the EFI stub: the firmware speaks UTF-16, the
// stub's text is UTF-8. Header-only and freestanding.
#pragma once

#include <stdint.h>

inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }
// Either half of a pair: no code point of its own, never valid in UTF-8.
inline bool is_surrogate(uint32_t code_point) { return code_point >= 0xd800 && code_point <= 0xdfff; }

// The code point of a high and a low surrogate.
inline uint32_t surrogate_pair_code_point(uint32_t high, uint32_t low) {
    return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
}

// The two halves of a code point from 0x10000 to 0x10ffff.
inline uint16_t high_surrogate_of(uint32_t code_point) {
    return static_cast<uint16_t>(0xd800 + ((code_point - 0x10000) >> 10));
}
inline uint16_t low_surrogate_of(uint32_t code_point) {
    return static_cast<uint16_t>(0xdc00 + (code_point & 0x3ff));
}

// The smallest code point that needs a UTF-8 sequence of length bytes (2 to
// 4): a longer sequence for a smaller one is overlong and not valid.
inline uint32_t utf8_lowest_code_point(uint32_t length) {
    return length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
}
