// Whole firmware pages for the EFI stub: below an address limit, at the first
// aligned place that fits in the memory map, and given back by byte size.
// Nothing here prints; callers report failures.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// Pages needed for size bytes, without wrapping: 0x100000 for sizes above
// 0xfffff000.
inline uint32_t pages_for_size(uint32_t size) {
    return (size >> 12) + ((size & 0xfff) != 0 ? 1u : 0u);
}

// EfiLoaderData pages for size bytes, wholly at or below highest. On success
// *address holds the first page's address; otherwise it is left alone.
// EFI_NOT_FOUND, without asking the firmware, when no whole page lies at or
// below highest.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t highest);

// Gives back the pages that hold size bytes at address; size 0 does nothing.
void free_pages_of_size(uint32_t size, uint32_t address);

// EfiLoaderData pages for size bytes at the lowest aligned address at or above
// lowest within the first conventional, not hot-pluggable region of the memory
// map (in the firmware's order) that holds them and whose pages the firmware
// hands out. The alignment is a power of two; below 4096 it is 4096. Regions
// whose block would not lie wholly below 4 GiB are passed over. On success
// *address holds the block's address; otherwise it is left alone.
// EFI_NOT_FOUND when nothing fits, EFI_LOAD_ERROR when the firmware's
// descriptor size is below the smallest descriptor, else fetch_memory_map's
// status.
EFI_STATUS alloc_lowest_fit(uint32_t size, uint32_t alignment, uint32_t* address, uint32_t lowest);
