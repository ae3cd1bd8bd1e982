/*
 * Reads the map with two GetMemoryMap calls: the first, with no buffer, yields the sizes, and the
 * second fills the pool record. The allocation and the optional publishing both come between them,
 * so the map and key that are kept already reflect both. alloc_lowest_fit takes the private copy
 * and frees it after its walk.
 */
#include "memory_map.h"

EFI_STATUS fetch_memory_map(boot_memory_map** out, bool publish) {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_MEMORY_TYPE pool_type = publish ? EfiACPIReclaimMemory : EfiLoaderData;

    UINTN needed = 0;
    UINTN key = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    EFI_STATUS status = bs->GetMemoryMap(&needed, nullptr, &key, &descriptor_size,
                                         &descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL) {
        return EFI_LOAD_ERROR;
    }
    // room = needed + 32 descriptors, and the record 24 bytes more; sizes
    // that do not fit in 32 bits are an answer the stub cannot use.
    uint64_t room64 = static_cast<uint64_t>(needed) +
                      static_cast<uint64_t>(descriptor_size) * MEMORY_MAP_SLACK_DESCRIPTORS;
    // The header is counted here so that the 32-bit sum passed to AllocatePool cannot wrap. With
    // needed 480 and a stride of 48, room is 480 + 1536 = 2016 and the block 2040 bytes.
    if (room64 + BOOT_MEMORY_MAP_HEADER > 0xffffffffu) {
        return EFI_LOAD_ERROR;
    }
    uint32_t room = static_cast<uint32_t>(room64);

    void* block = nullptr;
    status = bs->AllocatePool(pool_type, BOOT_MEMORY_MAP_HEADER + room, &block);
    if (status != EFI_SUCCESS) {
        return status;
    }
    boot_memory_map* map = static_cast<boot_memory_map*>(block);

    if (publish) {
        EFI_GUID guid = FINAL_MEMORY_MAP_TABLE_GUID;
        status = bs->InstallConfigurationTable(&guid, map);
        if (status != EFI_SUCCESS) {
            bs->FreePool(map);
            return status;
        }
    }

    map->memory_map_size = room;
    map->map_buffer_size = room;
    UINTN size = room;
    UINTN map_key = 0;
    UINTN stride = 0;
    UINT32 version = 0;
    status = bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_descriptors(map)),
                              &map_key, &stride, &version);
    map->memory_map_size = static_cast<uint32_t>(size);
    map->memory_map_key = static_cast<uint32_t>(map_key);
    map->descriptor_size = static_cast<uint32_t>(stride);
    map->descriptor_version = version;
    if (status != EFI_SUCCESS) {
        if (publish) {
            EFI_GUID guid = FINAL_MEMORY_MAP_TABLE_GUID;
            // A null table removes the entry. This comes before FreePool, or the configuration
            // table would for a moment point at freed memory.
            bs->InstallConfigurationTable(&guid, nullptr);
        }
        bs->FreePool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}
