// Exit from boot services with the final memory map, and the runtime
// services' virtual map.
#pragma once

#include <stdint.h>

#include "memory_map.h"
#include "uefi_services.h"

#define RUNTIME_VIRTUAL_BASE 0x20000000u

// What the exit step keeps for its length and hands through
// exit_boot_services_retry to the callback.
struct exit_context {
    boot_memory_map* current_map;      // the map of the latest attempt
    uint8_t* runtime_map_buffer;       // runtime descriptors with their virtual addresses
    int32_t runtime_descriptor_count;
    void* new_tree;
    uint32_t runtime_map_capacity;     // bytes of runtime_map_buffer
};

using exit_map_callback = EFI_STATUS (*)(boot_memory_map* map, exit_context* context);

// Pool room (EfiLoaderData) for the runtime map: the byte size of the whole
// memory map now, with its descriptor size and version. EFI_LOAD_ERROR when
// the sizing call does not answer EFI_BUFFER_TOO_SMALL.
EFI_STATUS alloc_runtime_map_buffer(uint8_t** buffer, uint32_t* buffer_size, uint32_t* descriptor_size,
                                    uint32_t* descriptor_version);

// Gives every EFI_MEMORY_RUNTIME descriptor of the map its virtual address (in
// the map itself) and, unless the no-virtual-map flag is set, copies it to
// out (capacity bytes). Walks only the descriptors that lie wholly within the
// record's room, however large the size the firmware reported. false, with
// nothing copied past capacity, when the runtime descriptors do not fit or
// the stride is shorter than a descriptor.
bool build_runtime_virtual_map(boot_memory_map* map, uint8_t* out, uint32_t capacity, int32_t* out_count);

// The callback of the exit step: records the map, builds the runtime map and
// writes the map's location into the new tree's /chosen in place. Hidden, as
// its address is taken in another file: the image forms it relative to the
// program counter, not through a global offset table nothing fixes up.
[[gnu::visibility("hidden")]] EFI_STATUS final_memory_map_callback(boot_memory_map* map, exit_context* context);

// After the exit: hands the runtime map to SetVirtualAddressMap with the
// descriptor size and version of the map it was copied from (nothing when
// the no-virtual-map flag is set). When the firmware refuses it, every
// runtime descriptor of the published map (within its room) gets a
// VirtualStart of all ones.
void set_runtime_virtual_map(const exit_context* context);

// Fetches and publishes the final memory map, runs the callback on it and
// exits boot services, with one retry when the map key was stale. From the
// first ExitBootServices call on, nothing is allocated, freed or printed.
EFI_STATUS exit_boot_services_retry(EFI_HANDLE image_handle, exit_context* context, exit_map_callback callback);
