// Hand-over to the kernel, and the UEFI road's way into the boot wrapper.
// This section lies behind the processor table's 'off' and 'clean' methods,
// so that uefi_handover_entry can clean the whole stretch that runs while the
// MMU and caches change in one go.

#include "asm.h"
#include "cp15.h"
#include "image_layout.h"

        .syntax unified
        .arm

        .section .text.startup.handover, "ax", %progbits

// hyp_handover_vectors: the HYP vector table of the hand-over; a hypervisor
// call made in HYP mode (entry 2) turns the HYP MMU off first, the hypervisor
// trap (entry 5) enters the kernel at once, every other entry loops in place.
// In: taken in HYP mode with r4 = kernel address, r7, r8. Out: does not return; the kernel runs. Clobbers: r0-r2.
        .balign 32
FUNC hyp_handover_vectors
        b       .                       @ reset
        b       .                       @ undefined instruction
        b       hyp_mmu_off_and_jump    @ hypervisor call made in HYP mode
        b       .                       @ prefetch abort
        b       .                       @ data abort
        b       jump_to_kernel          @ hypervisor trap (HVC from SVC)
        b       .                       @ IRQ
        b       .                       @ FIQ
ENDFUNC hyp_handover_vectors

// jump_to_kernel: the kernel's entry contract, then its first word.
// In: r4 = kernel address, r7 = machine number, r8 = boot data. Out: does not return; the kernel runs with r0 = 0, r1 = r7, r2 = r8. Clobbers: r0-r2.
FUNC jump_to_kernel
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        mov     pc, r4
ENDFUNC jump_to_kernel

// hyp_mmu_off_and_jump: HYP MMU and data cache off, then jump_to_kernel.
// In: HYP mode, r4, r7, r8 as for jump_to_kernel. Out: does not return; the kernel runs. Clobbers: r0-r2.
FUNC hyp_mmu_off_and_jump
        mrc     CP15_HSCTLR(r0)
        bic     r0, r0, #(HSCTLR_M | HSCTLR_C)  @ M and C off
        mcr     CP15_HSCTLR(r0)
        ISB_SY
        b       jump_to_kernel
ENDFUNC hyp_mmu_off_and_jump

// uefi_handover_entry: the EFI stub's way in, after the exit from boot
// services; joins the boot-loader road at prepare_and_unpack.
// In: r0 = kernel address, r1 = device tree, r2 = its total size; SVC or HYP mode. Out: does not return; continues in prepare_and_unpack with r4 = kernel address (bit 0: caches deferred), r7 = UEFI_MACHINE_NUMBER, r8 = device tree, sp = stack top, SPSR = boot-mode record. Clobbers: r0-r3, r5, r6, r9-r12, lr, flags.
FUNC uefi_handover_entry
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
        and     r1, r0, #PSR_MODE_MASK
        cmp     r1, #PSR_MODE_HYP
        bne     3f
        mrc     CP15_HSCTLR(r1)
        tst     r1, #HSCTLR_M
        beq     2f
        bic     r1, r1, #HSCTLR_TE      @ exceptions in ARM state
        mcr     CP15_HSCTLR(r1)
        adr     r0, hyp_handover_vectors
        mcr     CP15_HVBAR(r0)
        ISB_SY
        b       4f
2:      mov     r6, r4                  @ hyp_mode_init changes r4 and r7
        bl      hyp_mode_init
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #(PSR_MODE_SVC | PSR_I | PSR_F) @ SVC, IRQ and FIQ masked
        orr     r0, r0, #PSR_A                  @ and asynchronous aborts
        msr     spsr_cxsf, r0
        adr     r1, 1f
        MSR_ELR_HYP(1)                  @ ELR_hyp := r1
        ERET
1:      mov     r0, #PSR_MODE_HYP
        msr     spsr_cxsf, r0           @ only the mode field is recorded
        orr     r4, r6, #CACHE_OFF_MARK @ caches go on after the bss clear
        b       4f
3:      mrc     CP15_SCTLR(r1)
        tst     r1, #SCTLR_M
        orreq   r4, r4, #CACHE_OFF_MARK @ MMU off: caches go on later
4:      mov     r0, r8
        add     r1, r8, r5
        bl      cache_clean_for_cpu     @ the device tree
        adr     r0, .Lstack_word
        ldr     r1, [r0]
        add     sp, r0, r1
        mov     r7, #UEFI_MACHINE_NUMBER        @ machine number on this road
        b       prepare_and_unpack
.Lhandover_code_end:
        .balign 4
.Lstretch_start: .word cpu_table_dispatch - (.Lpc_stretch + 8)
.Lstack_word:   .word __stack_top - .Lstack_word
ENDFUNC uefi_handover_entry
