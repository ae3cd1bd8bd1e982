// Byte-order readers and writers for words at any alignment. Every access is
// byte by byte: the image is built without unaligned access and runs some of
// this code with the MMU off, where an unaligned word load would fault.
// Header-only and freestanding (no library call, no 64-bit shift by a
// variable amount), usable from the boot wrapper, the EFI stub and the tests.
#pragma once

#include <stdint.h>

inline uint16_t read_le16(const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t read_le32(const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t read_le64(const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return static_cast<uint64_t>(read_le32(p)) | static_cast<uint64_t>(read_le32(p + 4)) << 32;
}

inline uint16_t read_be16(const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The big-endian 32-bit word at address (the device tree's byte order).
inline uint32_t read_be32(const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t read_be64(const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return static_cast<uint64_t>(read_be32(p)) << 32 | static_cast<uint64_t>(read_be32(p + 4));
}

inline void write_le32(void* address, uint32_t value) {
    uint8_t* p = static_cast<uint8_t*>(address);
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

inline void write_be32(void* address, uint32_t value) {
    uint8_t* p = static_cast<uint8_t*>(address);
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

inline void write_be64(void* address, uint64_t value) {
    uint8_t* p = static_cast<uint8_t*>(address);
    write_be32(p, static_cast<uint32_t>(value >> 32));
    write_be32(p + 4, static_cast<uint32_t>(value));
}
