// Numbers of the .xz container format that both the decoder (xz/stream.cpp)
// and the EFI stub's payload check (efi/payload_check.cpp) read.
// Internal linkage (const at namespace scope): each user keeps its own copy,
// reached relative to the program counter.
#pragma once

#include <stdint.h>

constexpr uint8_t STREAM_HEADER_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint32_t STREAM_HEADER_SIZE = 12;
constexpr uint32_t STREAM_FOOTER_SIZE = 12;
// Check types of the stream flags that this system accepts.
constexpr uint8_t CHECK_NONE = 0;
constexpr uint8_t CHECK_CRC32 = 1;
// Filter IDs of the block header's filter flags.
constexpr uint8_t FILTER_ARM = 0x07;
constexpr uint8_t FILTER_LZMA2 = 0x21;
// Block-header flags: which optional sizes follow.
constexpr uint8_t BLOCK_HAS_COMPRESSED_SIZE = 0x40;
constexpr uint8_t BLOCK_HAS_UNCOMPRESSED_SIZE = 0x80;
