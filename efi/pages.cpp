#include "pages.h"

#include "memory_map.h"
#include "udiv.h"

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t highest) {
    // The last byte of the highest whole page at or below highest. Below the
    // end of the first page there is no such page; the plain formula would
    // wrap to 0xffffffff there and lift the limit altogether.
    if (highest != 0xffffffffu && highest < EFI_PAGE_SIZE - 1) {
        return EFI_NOT_FOUND;
    }
    uint32_t limit = ((highest + 1) & ~0xfffu) - 1;
    EFI_PHYSICAL_ADDRESS where = limit;
    EFI_STATUS status = system_table_ptr->BootServices->AllocatePages(
        AllocateMaxAddress, EfiLoaderData, pages_for_size(size), &where);
    if (status == EFI_SUCCESS) {
        *address = static_cast<uint32_t>(where);
    }
    return status;
}

void free_pages_of_size(uint32_t size, uint32_t address) {
    if (size == 0) {
        return;
    }
    system_table_ptr->BootServices->FreePages(address, pages_for_size(size));
}

namespace {

static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == MEMORY_DESCRIPTOR_MIN_SIZE);

constexpr uint64_t FOUR_GIB = 0x100000000ull;

}  // namespace

EFI_STATUS alloc_lowest_fit(uint32_t size, uint32_t alignment, uint32_t* address, uint32_t lowest) {
    boot_memory_map* map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) {
        return status;
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;

    uint32_t pages = pages_for_size(size);
    uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
    if (alignment < EFI_PAGE_SIZE) {
        alignment = EFI_PAGE_SIZE;
    }
    uint64_t align_mask = static_cast<uint64_t>(alignment) - 1;

    // A stride shorter than a descriptor would read descriptors that overlap
    // (and 0 would divide by zero): refuse it before dividing.
    if (map->descriptor_size < MEMORY_DESCRIPTOR_MIN_SIZE) {
        bs->FreePool(map);
        return EFI_LOAD_ERROR;
    }
    // Never walk past the record, whatever size the firmware reported.
    uint32_t filled = map_filled_size(map);
    uint32_t count = udiv32(filled, map->descriptor_size);

    status = EFI_NOT_FOUND;
    const uint8_t* p = map_descriptors(map);
    for (uint32_t i = 0; i < count; ++i, p += map->descriptor_size) {
        const EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(p);
        if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0) {
            continue;
        }
        if (d.NumberOfPages < pages || d.PhysicalStart >= FOUR_GIB) {
            continue;
        }
        uint64_t start = d.PhysicalStart > lowest ? d.PhysicalStart : lowest;
        start = (start + align_mask) & ~align_mask;  // below 2^33, no overflow
        // The caller gets a 32-bit address: the whole block must lie below
        // 4 GiB, or the address it gets would be cut. The start itself must
        // too: rounding can carry it to 4 GiB, which a block of no pages
        // would otherwise pass as 0.
        if (start >= FOUR_GIB || start + bytes > FOUR_GIB) {
            continue;
        }
        // start + bytes within PhysicalStart + NumberOfPages pages; a region
        // of 2^20 pages or more reaches past 4 GiB and holds any such block.
        uint64_t region_pages = d.NumberOfPages < 0x100000ull ? d.NumberOfPages : 0x100000ull;
        if (start + bytes > d.PhysicalStart + region_pages * EFI_PAGE_SIZE) {
            continue;
        }
        EFI_PHYSICAL_ADDRESS where = start;
        if (bs->AllocatePages(AllocateAddress, EfiLoaderData, pages, &where) != EFI_SUCCESS) {
            continue;
        }
        *address = static_cast<uint32_t>(start);
        status = EFI_SUCCESS;
        break;
    }
    bs->FreePool(map);
    return status;
}
