// The random-seed configuration table for the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi_services.h"

// Layout shared with the kernel (little-endian): a count, then that many seed
// bytes. The pool block behind it may be longer than 4 + size.
struct seed_table {
    uint32_t size;   // seed bytes that follow; this word not counted
    uint8_t bits[];  // the seed: random-number protocol, variable, earlier table
};
static_assert(sizeof(seed_table) == 4 && offsetof(seed_table, bits) == 4);

inline constexpr uint32_t SEED_RNG_BYTES = 32;            // asked of the protocol
inline constexpr uint32_t SEED_EARLIER_TABLE_LIMIT = 512;  // largest earlier seed merged

// Gathers 32 bytes of the firmware's random-number protocol, the "RandomSeed"
// variable (deleted once read; counted only when the deletion worked) and an
// earlier seed table of at most 512 bytes into a new seed_table
// (EfiACPIReclaimMemory pool) and installs it. A merged earlier table is
// wiped and freed. EFI_SUCCESS when a table was installed; otherwise the
// status of the step that ended it, after a warning, and nothing changed
// (silently, with the protocol lookup's status, when there is no source).
// Kept a routine of its own in the linked image (no inlining or cloning by
// the link-time optimiser): tests/qemu/uefi_icount.py counts from its entry.
[[gnu::noinline, gnu::noclone]] EFI_STATUS publish_seed_table();

// count bytes of the random-number protocol's default algorithm into buffer:
// the protocol lookup's status when it fails, else GetRNG's.
EFI_STATUS rng_read_bytes(uint32_t count, void* buffer);
