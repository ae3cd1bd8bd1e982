// Hand-over to the kernel, and the UEFI road's way into the boot wrapper.
// This section lies behind the processor table's 'off' and 'clean' methods,
// so that uefi_handover_entry can clean the whole stretch that runs while the
// MMU and caches change in one go.

#include "image_layout.h"

        .syntax unified
        .arm

#define INSN_MRC_HSCTLR_R1    .inst 0xee911f10
#define INSN_MCR_HSCTLR_R1    .inst 0xee811f10
#define INSN_MRC_HSCTLR_R0    .inst 0xee910f10
#define INSN_MCR_HSCTLR_R0    .inst 0xee810f10
#define INSN_MCR_HVBAR_R0     .inst 0xee8c0f10
#define INSN_MSR_ELR_HYP_R1   .inst 0xe12ef301
#define INSN_ERET             .inst 0xe160006e
#define INSN_ISB              .inst 0xf57ff06f

        .section .text.startup.handover, "ax", %progbits

        .balign 32
        .global hyp_handover_vectors
        .type hyp_handover_vectors, %function
hyp_handover_vectors:
        b       .                       @ reset
        b       .                       @ undefined instruction
        b       hyp_mmu_off_and_jump    @ hypervisor call made in HYP mode
        b       .                       @ prefetch abort
        b       .                       @ data abort
        b       jump_to_kernel          @ hypervisor trap (HVC from SVC)
        b       .                       @ IRQ
        b       .                       @ FIQ
        .size hyp_handover_vectors, . - hyp_handover_vectors

        .global jump_to_kernel
        .type jump_to_kernel, %function
jump_to_kernel:
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        mov     pc, r4
        .size jump_to_kernel, . - jump_to_kernel

        .global hyp_mmu_off_and_jump
        .type hyp_mmu_off_and_jump, %function
hyp_mmu_off_and_jump:
        INSN_MRC_HSCTLR_R0
        bic     r0, r0, #5              @ M and C off
        INSN_MCR_HSCTLR_R0
        INSN_ISB
        b       jump_to_kernel
        .size hyp_mmu_off_and_jump, . - hyp_mmu_off_and_jump

// r0: kernel address, r1: device tree, r2: its total size. Never returns.
        .global uefi_handover_entry
        .type uefi_handover_entry, %function
uefi_handover_entry:
        mov     r4, r0
        mov     r8, r1
        mov     r5, r2                  @ kept across the cache routines
        ldr     r0, .Lstretch_start
.Lpc_stretch:
        add     r0, pc, r0
        adr     r1, .Lhandover_code_end
        bl      cache_clean_for_cpu

        mrs     r0, cpsr
        msr     spsr_cxsf, r0           @ boot-mode record
        and     r1, r0, #0x1f
        cmp     r1, #MODE_HYP
        bne     3f
        INSN_MRC_HSCTLR_R1
        tst     r1, #1
        beq     2f
        bic     r1, r1, #(1 << 30)      @ exceptions in ARM state
        INSN_MCR_HSCTLR_R1
        adr     r0, hyp_handover_vectors
        INSN_MCR_HVBAR_R0
        INSN_ISB
        b       4f
2:      mov     r6, r4                  @ hyp_mode_init changes r4 and r7
        bl      hyp_mode_init
        mrs     r0, cpsr
        bic     r0, r0, #0x1f
        orr     r0, r0, #(MODE_SVC | 0xc0)      @ SVC, IRQ and FIQ masked
        orr     r0, r0, #0x100                  @ and asynchronous aborts
        msr     spsr_cxsf, r0
        adr     r1, 1f
        INSN_MSR_ELR_HYP_R1
        INSN_ERET
1:      mov     r0, #MODE_HYP
        msr     spsr_cxsf, r0           @ only the mode field is recorded
        orr     r4, r6, #1              @ caches go on after the bss clear
        b       4f
3:      mrc     p15, 0, r1, c1, c0, 0
        tst     r1, #1
        orreq   r4, r4, #1              @ MMU off: caches go on later
4:      mov     r0, r8
        add     r1, r8, r5
        bl      cache_clean_for_cpu     @ the device tree
        adr     r0, .Lstack_word
        ldr     r1, [r0]
        add     sp, r0, r1
        mvn     r7, #0                  @ machine number on this road
        b       prepare_and_unpack
.Lhandover_code_end:
        .balign 4
.Lstretch_start: .word cpu_table_dispatch - (.Lpc_stretch + 8)
.Lstack_word:   .word __stack_top - .Lstack_word
        .size uefi_handover_entry, . - uefi_handover_entry
