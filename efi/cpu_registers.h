// The processor registers the EFI stub records for the kernel and checks:
// one accessor each, in efi/cpu_registers.S for the image (tests on a host
// supply their own values).
#pragma once

#include <stdint.h>

#define CPSR_MODE_MASK 0x1f
#define CPSR_MODE_HYP 0x1a
#define SCTLR_MMU_ON 1u
#define ID_MMFR0_VMSA_MASK 0xfu

extern "C" {
uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();    // only in HYP mode
uint32_t read_id_mmfr0();
}
