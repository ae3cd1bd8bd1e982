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
// *out_run_bytes (when out_run_bytes is not NULL) receives, with the table,
// the byte size the RAM disk's pages were taken for: a provider may deliver
// fewer bytes than it announced, and the table records what it delivered.
// Kept a routine of its own in the linked image (no inlining or cloning by
// the link-time optimiser): tests/qemu/uefi_icount.py counts from its entry.
[[gnu::noinline, gnu::noclone]] EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL* image,
                                                                uint32_t soft_limit, uint32_t hard_limit,
                                                                initrd_table** out_table,
                                                                uint32_t* out_run_bytes = nullptr);

// Takes back a RAM disk that load_initial_ramdisk published, for a start
// that fails before the exit from boot services: the table is uninstalled
// and freed and the run_bytes of pages at its base are given back, so that
// no later kernel is handed a RAM disk it was not given. Nothing for NULL;
// when the firmware refuses to uninstall the table, table and pages stay.
void initrd_table_release(initrd_table* table, uint32_t run_bytes);
