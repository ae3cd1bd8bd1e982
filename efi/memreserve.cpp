// The memory-reservation record for the kernel, published empty.
#include "memreserve.h"

#include "console.h"
#include "owners.h"

// An empty memory-reservation record; the boot goes on without it when it
// cannot be had.
void publish_memreserve_table() {
    pool_owner record;
    if (record.allocate(EfiLoaderData, sizeof(memreserve_table)) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memreserve_table* table = record.as<memreserve_table>();
    table->size = 0;
    table->count = 0;
    table->next = 0;
    table_owner entry(MEMRESERVE_CONFIG_TABLE_GUID);
    if (entry.install(table) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to install memreserve config table!\n");
        return;
    }
    entry.release();
    record.release();
}
