// Memory descriptors as GetMemoryMap writes them. Descriptors lie
// DescriptorSize bytes apart, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR).
#pragma once

#include "base.h"

// Mirrors one entry of the firmware's memory map, together with the attribute bits its last field
// can carry. A reader must step through the map by the descriptor size the firmware reports, not
// by pointer arithmetic on this type: with a reported size of 48, entry 2 starts at byte 96, not
// 80.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    UINT32 Pad;  // the alignment gap before the 64-bit fields
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counts 4 KiB pages, so 3 pages span 12288 bytes; do the multiplication in 64 bits, as UINTN
    // is 32 bits wide on ARM.
    UINT64 NumberOfPages;
    UINT64 Attribute;
};

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Attribute bits.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x10;
inline constexpr UINT64 EFI_MEMORY_WP = 0x1000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x2000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
inline constexpr UINT64 EFI_MEMORY_NV = 0x8000;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;
inline constexpr UINT64 EFI_MEMORY_SP = 0x40000;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Bit 63, so a mask narrowed to 32 bits would silently lose it.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

#if defined(__arm__)
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
#endif
