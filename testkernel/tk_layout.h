// The test kernel's header words and body checksum, shared by the test
// kernel and the host generator that fills its body and records the sum.
#pragma once

#include <stdint.h>

#define TK_MAGIC 0x4e524b54u  // "TKRN" at word 1
#define TK_WORD_MAGIC 1
#define TK_WORD_SIZE 2        // body size in bytes, a multiple of 4
#define TK_WORD_CHECKSUM 3    // checksum of the body, this word counted as 0

// FNV-1a over 32-bit words, the checksum word taken as 0.
inline uint32_t tk_checksum(const uint32_t* words, uint32_t count) {
    uint32_t h = 0x811c9dc5u;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = i == TK_WORD_CHECKSUM ? 0 : words[i];
        h = (h ^ w) * 0x01000193u;
    }
    return h;
}
