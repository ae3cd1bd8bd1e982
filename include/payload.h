// The payload: one XZ stream and, directly behind it, the kernel's size as a
// 32-bit little-endian word at whatever byte position the stream ends. The
// boot wrapper's driver bounds the decompression with it; the EFI stub checks
// that the kernel fits in the region it reserves.
#pragma once

#include <stdint.h>

// The size word at word, read a byte at a time: it need not be aligned, and
// the image is built without unaligned accesses.
inline uint32_t read_size_word(const uint8_t* word) {
    return static_cast<uint32_t>(word[0]) | (static_cast<uint32_t>(word[1]) << 8) |
           (static_cast<uint32_t>(word[2]) << 16) | (static_cast<uint32_t>(word[3]) << 24);
}

// The size word that ends a payload (payload_end points just past it).
inline uint32_t payload_unpacked_size(const uint8_t* payload_end) { return read_size_word(payload_end - 4); }

// The image's own size word (a label placed by the image's packer). Hidden,
// so that code reaches it relative to the program counter.
extern "C" [[gnu::visibility("hidden")]] const uint8_t unpacked_size_word[4];

// The first byte of the image's payload (placed by the linker script); its XZ
// stream runs from here to unpacked_size_word.
extern "C" [[gnu::visibility("hidden")]] const uint8_t payload_start[];
