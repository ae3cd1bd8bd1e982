// The firmware's memory map as one record that can be handed to the kernel.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// Extra descriptors of room beyond what the sizing call asked for: the
// allocation of the record itself may split a region.
#define MEMORY_MAP_SLACK_DESCRIPTORS 32
// The smallest descriptor stride that holds every field the stub reads.
#define MEMORY_DESCRIPTOR_MIN_SIZE 40

// Read by the kernel when published, so the layout is fixed: 24 bytes of
// header, then map_buffer_size bytes of descriptors.
struct boot_memory_map {
    uint32_t memory_map_size;     // in: room; out: bytes the firmware wrote
    uint32_t descriptor_size;     // stride from one descriptor to the next
    uint32_t descriptor_version;
    uint32_t memory_map_key;      // for ExitBootServices
    uint32_t map_buffer_size;     // room for descriptors
    uint32_t reserved;            // not written
};
static_assert(sizeof(boot_memory_map) == 24);
#define BOOT_MEMORY_MAP_HEADER 24

inline uint8_t* map_descriptors(boot_memory_map* map) {
    return reinterpret_cast<uint8_t*>(map) + BOOT_MEMORY_MAP_HEADER;
}

// The bytes of descriptors to walk: what the firmware reported, but never
// past the record's room, whatever size it wrote.
inline uint32_t map_filled_size(const boot_memory_map* map) {
    return map->memory_map_size < map->map_buffer_size ? map->memory_map_size : map->map_buffer_size;
}

// The descriptor at p. Descriptors lie descriptor_size bytes apart, which
// need not keep their 64-bit fields aligned: read and written byte-wise.
inline EFI_MEMORY_DESCRIPTOR read_memory_descriptor(const uint8_t* p) {
    EFI_MEMORY_DESCRIPTOR d;
    __builtin_memcpy(&d, p, sizeof(d));
    return d;
}
inline void write_virtual_start(uint8_t* p, uint64_t virtual_start) {
    __builtin_memcpy(p + __builtin_offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &virtual_start,
                     sizeof(virtual_start));
}

// Reads the memory map into a new pool record. With publish set the record is
// EfiACPIReclaimMemory and is installed under FINAL_MEMORY_MAP_TABLE_GUID
// before the map is read (the installation can change the map); otherwise it
// is a private EfiLoaderData copy. On success *out holds the record, which the
// caller owns; on failure nothing stays allocated or installed and *out is
// left alone. EFI_LOAD_ERROR when the sizing call does not answer
// EFI_BUFFER_TOO_SMALL or gives sizes that do not fit in 32 bits.
EFI_STATUS fetch_memory_map(boot_memory_map** out, bool publish);
