// The memory-attribute protocol: read, set and clear the attributes
// (EFI_MEMORY_RO, EFI_MEMORY_XP, ...) of a range of memory.
#pragma once

#include "base.h"

// Declares a three-function protocol, found by its GUID, for querying and changing access
// attributes on a physical address range. Base and length are 64-bit even on 32-bit ARM, and both
// must be page-aligned.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;
// Gives one answer for the whole range, so it fails when the attributes differ between pages in
// it.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64* Attributes);
// Adds the given bits and leaves the others alone; making a read-only range writable and
// non-executable thus takes a clear of RO as well as a set of XP.
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                        UINT64 Attributes);
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
    EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
    EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};

// f4560cf6-40ec-4b4a-a192-bf1d57d0b189
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
