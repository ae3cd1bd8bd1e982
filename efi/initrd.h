// The initial RAM disk: from the firmware's LoadFile2 provider on the initrd
// media path, else from the files named by "initrd=".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi_services.h"

// The configuration table that tells the kernel where the RAM disk lies:
// 8 bytes of EfiLoaderData pool.
struct initrd_table {
    uint32_t base;  // physical address of the RAM disk's first byte
    uint32_t size;  // its length in bytes (all "initrd=" files together)
};
static_assert(sizeof(initrd_table) == 8);
static_assert(offsetof(initrd_table, base) == 0 && offsetof(initrd_table, size) == 4);

// Does nothing (EFI_SUCCESS) under "noinitrd". Otherwise loads the RAM disk
// from the LoadFile2 provider of the initrd media path into pages at or below
// hard_limit and measures it into PCR 9; only when nobody offers that path,
// the "initrd=" files of image (both limits go to the file loader; image NULL
// means nothing to load). Then installs initrd_table and writes its address
// to *out_table (when out_table is not NULL).
// EFI_SUCCESS: loaded and published, or nothing to load (no table then, and
// *out_table not written). Any other status: loading or publishing failed,
// the message is printed, nothing stays allocated.
EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit,
                                uint32_t hard_limit, initrd_table** out_table);
