// The device tree handed to the kernel on the UEFI road, and the last step of
// the boot sequence: tree, exit from boot services, runtime map, hand-over.
// This is the EFI stub's only user of the device-tree library.
#pragma once

#include <stdint.h>

#include "bytes.h"  // read_be32, which the tree's header fields are read with
#include "memory_map.h"
#include "uefi_services.h"

#define NEW_TREE_SIZE 0x200000u

// Chooses the tree ("dtb=" file while Secure Boot is off, else the firmware's,
// else an empty one), rebuilds it with the command line and the UEFI
// properties under /chosen, exits boot services, sets the runtime services'
// virtual map and enters the boot wrapper. Returns only on failure, after its
// messages, with what it took given back.
EFI_STATUS prepare_device_tree_and_exit(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                        uint32_t kernel_address, const char* command_line);

// The firmware's device tree (configuration table) and its total size, or
// NULL when there is none or its header is not valid.
const void* find_firmware_device_tree(uint32_t* out_size);

// Writes the final memory map's location, size, descriptor size and version
// into the placeholders under /chosen, in place. EFI_LOAD_ERROR on failure.
EFI_STATUS fill_memory_map_properties(void* tree, boot_memory_map* map);
