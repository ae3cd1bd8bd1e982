#include "exit_boot.h"

#include "cmdline.h"
#include "device_tree.h"
#include "pci_dma.h"

namespace {

constexpr uint64_t GRANULE_64K = 0x10000u;
constexpr uint64_t GRANULE_2M = 0x200000u;

// The granule must be a power of two for the mask to work: 0x20004000 rounded to 64 KiB gives
// 0x20010000.
uint64_t round_up(uint64_t v, uint64_t granule) { return (v + granule - 1) & ~(granule - 1); }

}  // namespace

EFI_STATUS alloc_runtime_map_buffer(uint8_t** buffer, uint32_t* buffer_size, uint32_t* descriptor_size,
                                    uint32_t* descriptor_version) {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    UINTN size = 0;
    UINTN key = 0;
    UINTN stride = 0;
    UINT32 version = 0;
    // A zero-sized request is meant to fail: EFI_BUFFER_TOO_SMALL comes with the needed size and
    // the stride, so any other answer leaves nothing to size by.
    if (bs->GetMemoryMap(&size, nullptr, &key, &stride, &version) != EFI_BUFFER_TOO_SMALL) {
        return EFI_LOAD_ERROR;
    }
    void* block = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, size, &block);
    if (status == EFI_SUCCESS) {
        *buffer = static_cast<uint8_t*>(block);
        *buffer_size = static_cast<uint32_t>(size);
        *descriptor_size = static_cast<uint32_t>(stride);
        *descriptor_version = version;
    }
    return status;
}

bool build_runtime_virtual_map(boot_memory_map* map, uint8_t* out, uint32_t capacity, int32_t* out_count) {
    int32_t count = 0;
    uint32_t used = 0;
    uint64_t next = RUNTIME_VIRTUAL_BASE;
    bool fits = true;
    const uint32_t stride = map->descriptor_size;
    // A stride below the descriptor's fields would make the walk read past
    // what it means to; the map's fetch refuses such a firmware earlier.
    if (stride < MEMORY_DESCRIPTOR_MIN_SIZE) {
        *out_count = 0;
        return false;
    }
    uint8_t* descriptors = map_descriptors(map);
    const uint32_t filled = map_filled_size(map);
    for (uint32_t offset = 0; filled - offset >= stride; offset += stride) {
        uint8_t* at = descriptors + offset;
        const EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(at);
        if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) {
            continue;
        }
        write_virtual_start(at, d.PhysicalStart);
        if (flag_novamap != 0) {
            continue;
        }
        const uint64_t in_granule = d.PhysicalStart & (GRANULE_64K - 1);
        const uint64_t size = (d.NumberOfPages << EFI_PAGE_SHIFT) + in_granule;
        const bool large = (d.PhysicalStart & (GRANULE_2M - 1)) == 0 && size >= GRANULE_2M;
        next = round_up(next, large ? GRANULE_2M : GRANULE_64K);
        write_virtual_start(at, next + in_granule);
        next += size;
        if (capacity - used < stride) {
            fits = false;  // the map grew since the buffer was sized
            continue;
        }
        for (uint32_t i = 0; i < stride; ++i) {
            out[used + i] = at[i];
        }
        used += stride;
        ++count;
    }
    *out_count = count;
    return fits;
}

EFI_STATUS final_memory_map_callback(boot_memory_map* map, exit_context* context) {
    context->current_map = map;
    if (!build_runtime_virtual_map(map, context->runtime_map_buffer, context->runtime_map_capacity,
                                   &context->runtime_descriptor_count)) {
        return EFI_LOAD_ERROR;
    }
    return fill_memory_map_properties(context->new_tree, map);
}

void set_runtime_virtual_map(const exit_context* context) {
    if (flag_novamap != 0) {
        return;
    }
    boot_memory_map* map = context->current_map;
    EFI_STATUS status = system_table_ptr->RuntimeServices->SetVirtualAddressMap(
        static_cast<UINTN>(context->runtime_descriptor_count) * map->descriptor_size, map->descriptor_size,
        map->descriptor_version, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(context->runtime_map_buffer));
    if (status == EFI_SUCCESS) {
        return;
    }
    // The same walk as the virtual map's build: within the record's room, at
    // a stride that holds a descriptor (a shorter one would never end at 0).
    const uint32_t stride = map->descriptor_size;
    if (stride < MEMORY_DESCRIPTOR_MIN_SIZE) {
        return;
    }
    uint8_t* descriptors = map_descriptors(map);
    const uint32_t filled = map_filled_size(map);
    for (uint32_t offset = 0; filled - offset >= stride; offset += stride) {
        uint8_t* at = descriptors + offset;
        if ((read_memory_descriptor(at).Attribute & EFI_MEMORY_RUNTIME) != 0) {
            write_virtual_start(at, ~static_cast<uint64_t>(0));
        }
    }
}

EFI_STATUS exit_boot_services_retry(EFI_HANDLE image_handle, exit_context* context, exit_map_callback callback) {
    // Comes before the map is fetched, so that a change it makes to the memory map cannot make the
    // key stale.
    if (flag_pci_dma_off != 0) {
        pci_bridge_dma_disable();
    }
    boot_memory_map* map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS) {
        return status;
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        EFI_GUID guid = FINAL_MEMORY_MAP_TABLE_GUID;
        // A null table pointer removes the entry. This has to precede FreePool, or the entry would
        // point at freed memory.
        bs->InstallConfigurationTable(&guid, nullptr);
        bs->FreePool(map);
        return status;
    }

    // From here on the published map stays installed and allocated.
    boot_services_exit_called = 1;
    status = bs->ExitBootServices(image_handle, map->memory_map_key);
    // EFI_INVALID_PARAMETER is the answer to a stale key and the one case worth a retry; success
    // and other errors go straight to the caller.
    if (status != EFI_INVALID_PARAMETER) {
        return status;
    }
    // The map changed between the read and the exit: read it once more into
    // the same record.
    UINTN size = map->map_buffer_size;
    UINTN key = 0;
    UINTN stride = 0;
    UINT32 version = 0;
    // Passes the buffer's full capacity rather than the old map's size, as the map may have grown.
    // If it no longer fits, the call fails and the exit is given up, since a larger buffer cannot
    // be allocated now.
    status = bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_descriptors(map)), &key,
                              &stride, &version);
    if (status != EFI_SUCCESS) {
        return status;
    }
    map->memory_map_size = static_cast<uint32_t>(size);
    map->memory_map_key = static_cast<uint32_t>(key);
    map->descriptor_size = static_cast<uint32_t>(stride);
    map->descriptor_version = version;
    // Has to run again because the descriptors were overwritten and lost their virtual addresses;
    // the runtime buffer is refilled from its start and the tree's values are replaced.
    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        return status;
    }
    // There is no third attempt: a failure here is returned as it is.
    return bs->ExitBootServices(image_handle, map->memory_map_key);
}
