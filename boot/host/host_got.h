// Host stand-in for the boot wrapper's bss and global table (see host_got.cpp).
#pragma once

#include <stdint.h>

struct host_boot_words {
    uintptr_t arena_end;
    uintptr_t arena_start;
    uintptr_t kernel_output_addr;
    uintptr_t boot_machine_number;
    int32_t arena_live_count;
    uintptr_t arena_next;
    uint32_t crc32_table[256];
};

// Clears every word and points the table's slots at them; the payload slots
// get the given bounds and the halt slot stays 0.
host_boot_words* host_boot_words_reset(uintptr_t payload_start = 0, uintptr_t payload_end = 0);
host_boot_words* host_boot_words_get();
