// The processor-state record handed to the kernel, and the LPAE check.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// Read by the kernel: four little-endian words.
struct cpu_state_block {
    uint32_t entry_cpsr;
    uint32_t entry_control;     // HSCTLR in HYP mode, else SCTLR
    uint32_t handover_cpsr;
    uint32_t handover_control;
};
static_assert(sizeof(cpu_state_block) == 16);

[[gnu::visibility("hidden")]] extern cpu_state_block* cpu_state_block_ptr;

// Records the entry state in a new, installed record; refuses a processor
// without LPAE (EFI_UNSUPPORTED, record removed and freed). On failure no
// table is left installed, after the error message.
EFI_STATUS cpu_state_table_setup();

// Writes the hand-over fields (after the exit from boot services).
void cpu_state_record_exit();
