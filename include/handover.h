// The one call from the EFI stub into the boot wrapper, made after the exit
// from boot services. It never returns: it cleans the caches over its own code
// and the device tree, takes its own stack and joins the boot-loader road at
// the fix-up, bss clear and decompression.
#pragma once

#include <stdint.h>

// r0: kernel address (2 MiB-aligned base + 0x8000), r1: the device tree,
// r2: the tree's total size from its header.
extern "C" [[noreturn]] void uefi_handover_entry(uint32_t kernel_address, const void* device_tree,
                                                uint32_t device_tree_size);
