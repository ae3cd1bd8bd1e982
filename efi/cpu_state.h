// The processor-state record handed to the kernel, and the LPAE check.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

#define CPU_STATE_BLOCK_GUID_INIT \
    {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}}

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
