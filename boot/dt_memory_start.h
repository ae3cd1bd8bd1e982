// Start of RAM from the boot loader's flattened device tree.
//
// Runs before the boot wrapper's global table is fixed up and before the bss
// is cleared: it uses only the stack, the tree and constants reached relative
// to the running code, and it never writes the tree.
#pragma once

#include <stdint.h>

// Returns the start of RAM: guess when the tree is missing, unusable (a tree
// that is not 8-byte aligned is, and libfdt never sees it) or confirms it,
// else the lowest memory start the tree describes (clipped to /chosen's
// "velno,usable-memory-range" when there is one) rounded up to 2 MiB.
extern "C" uint32_t dt_pick_memory_start(uint32_t guess, const void* fdt);

// The root node's cell-count property (name): 1 when the root node or the
// property is missing or its value is shorter than 4 bytes.
uint32_t dt_root_cell_count(const void* fdt, const char* name);

// count above 1: the first two big-endian cells as high and low halves;
// otherwise the first cell alone. cells need not be 4-byte aligned.
uint64_t dt_read_cells_u64(const void* cells, uint32_t count);
