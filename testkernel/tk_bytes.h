// The test kernel's readers of memory it does not own (firmware records, the
// device tree, the boot registers' targets): byte by byte through volatile
// pointers, as the MMU is off and nothing there is known to be aligned.
#pragma once

#include <stdint.h>

namespace tk {

inline const volatile uint8_t* at(uint32_t address) {
    return reinterpret_cast<const volatile uint8_t*>(address);
}

inline uint32_t le16(const volatile uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}

inline uint32_t le32(const volatile uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t le64(const volatile uint8_t* p) {
    return uint64_t{le32(p)} | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

inline uint32_t be32(const volatile uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t be64(const volatile uint8_t* p) {
    return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4);
}

}  // namespace tk
