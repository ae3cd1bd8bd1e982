// Register reads for the EFI stub (efi/cpu_registers.h).
#include "asm.h"
#include "cp15.h"

        .syntax unified
        .arm
        .section .text.efi.cpu_registers, "ax", %progbits

// read_cpsr: In: -. Out: r0 = CPSR. Clobbers: -.
FUNC read_cpsr
        mrs     r0, cpsr
        bx      lr
ENDFUNC read_cpsr

// read_sctlr: In: -. Out: r0 = SCTLR. Clobbers: -.
FUNC read_sctlr
        mrc     CP15_SCTLR(r0)
        bx      lr
ENDFUNC read_sctlr

// read_hsctlr (HYP mode only): In: -. Out: r0 = HSCTLR. Clobbers: -.
FUNC read_hsctlr
        mrc     CP15_HSCTLR(r0)
        bx      lr
ENDFUNC read_hsctlr

// read_id_mmfr0: In: -. Out: r0 = ID_MMFR0. Clobbers: -.
FUNC read_id_mmfr0
        mrc     CP15_ID_MMFR0(r0)
        bx      lr
ENDFUNC read_id_mmfr0
