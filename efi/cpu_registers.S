// Register reads for the EFI stub (efi/cpu_registers.h). Each: In: nothing.
// Out: r0 = the register. Clobbers: nothing else.
#include "cp15.h"

        .syntax unified
        .arm
        .section .text.efi.cpu_registers, "ax", %progbits

        .global read_cpsr
        .type read_cpsr, %function
read_cpsr:
        mrs     r0, cpsr
        bx      lr
        .size read_cpsr, . - read_cpsr

        .global read_sctlr
        .type read_sctlr, %function
read_sctlr:
        mrc     CP15_SCTLR(r0)
        bx      lr
        .size read_sctlr, . - read_sctlr

        .global read_hsctlr
        .type read_hsctlr, %function
read_hsctlr:
        mrc     CP15_HSCTLR(r0)
        bx      lr
        .size read_hsctlr, . - read_hsctlr

        .global read_id_mmfr0
        .type read_id_mmfr0, %function
read_id_mmfr0:
        mrc     CP15_ID_MMFR0(r0)
        bx      lr
        .size read_id_mmfr0, . - read_id_mmfr0
