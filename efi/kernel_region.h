// The memory the boot wrapper decompresses the kernel into on the UEFI road.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

#define KERNEL_REGION_ALLOC_SIZE 0x2200000u   // 34 MiB taken, to find a 2 MiB base in
#define KERNEL_REGION_SIZE 0x2000000u         // 32 MiB kept
#define KERNEL_REGION_BASE_OFFSET 0x3000u     // the kept region starts here above the base
// Room for the decompressed kernel: from base + 0x8000 to the kept region's end.
#define KERNEL_REGION_KERNEL_ROOM (KERNEL_REGION_SIZE + KERNEL_REGION_BASE_OFFSET - 0x8000u)

// Takes 34 MiB at the first fit of the memory map, picks a 2 MiB base near its
// start and keeps 32 MiB from base + 0x3000, giving the rest back. On success
// writes the kernel address (base + 0x8000), the image size (0), the reserve
// address and the reserve size (32 MiB). On failure writes nothing, after its
// error message. A kernel whose size word exceeds the room is refused before
// anything is taken.
EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* image_size, uint32_t* reserve_address,
                                 uint32_t* reserve_size);

// The kernel's size from the payload's size word.
uint32_t unpacked_kernel_size();
