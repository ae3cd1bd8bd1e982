// The memory-reservation record for the kernel.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// Published empty for the kernel: it carries no reservation.
struct memreserve_table {
    uint32_t size;
    uint32_t count;
    uint64_t next;
};
static_assert(sizeof(memreserve_table) == 16);

// AllocatePool (EfiLoaderData) and install under MEMRESERVE_CONFIG_TABLE_GUID;
// on failure an error message and nothing left behind: the boot goes on.
void publish_memreserve_table();
