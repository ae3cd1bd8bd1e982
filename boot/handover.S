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
        tst     r4, #CACHE_OFF_MARK
        bleq    dcache_clean_to_coherency       @ and everything else handed over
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

// dcache_clean_to_coherency: every data and unified cache up to the level of
// coherency cleaned and invalidated by set and way (the CLIDR and CCSIDR walk
// of ARMv7), between barriers; CSSELR left at 0.
//
// Why the whole cache and not the handed-over ranges: with the firmware's
// MMU on, everything the kernel reads with its caches off was written through
// the data cache: the final memory map, the processor-state record, the
// seed, display, RAM-disk, memory-reservation and TPM tables, the RAM disk,
// and the firmware's own system table, configuration-table array and runtime
// map. Only the kernel address and the tree reach this entry, so a clean by
// address would have to learn every other range, and would still miss what
// the firmware placed. The UEFI road runs only on ARMv7 firmware, with this
// one processor running; a set/way walk there writes back every dirty line
// of the architected caches, as boot firmware does before it enters an
// operating system with its caches off. Nothing handed over is written after
// this point; the kernel, decompressed later, is cleaned by address before
// the caches go off.
// In: ARMv7, data cache on. Out: -. Clobbers: r0-r3, r9-r12, flags.
LOCAL_FUNC dcache_clean_to_coherency
        mov     r0, #0
        mcr     CP15_DSB(r0)            @ earlier stores reach the cache first
        mrc     CP15_CLIDR(r10)
        mov     r11, r10, lsr #23
        and     r11, r11, #0xe          @ level of coherency, as level << 1
        mov     r12, #0                 @ level << 1, CSSELR's form
1:      cmp     r12, r11
        bhs     6f
        add     r0, r12, r12, lsr #1    @ 3 * level
        mov     r1, r10, lsr r0
        and     r1, r1, #7              @ cache type of this level
        cmp     r1, #2                  @ none or instructions only: skip
        blo     5f
        mcr     CP15_CSSELR(r12)
        mcr     CP15_ISB(r12)           @ CCSIDR follows the selection
        mrc     CP15_CCSIDR(r1)
        and     r2, r1, #7
        add     r2, r2, #4              @ log2 of the line length
        mov     r3, r1, lsl #19
        mov     r3, r3, lsr #22         @ ways - 1
        mov     r9, r1, lsl #4
        mov     r9, r9, lsr #17         @ sets - 1
        mov     r0, #32                 @ way shift: 32 - bits of (ways - 1)
        mov     r1, r3
2:      cmp     r1, #0
        subne   r0, r0, #1
        movne   r1, r1, lsr #1
        bne     2b
3:      mov     r1, r9                  @ every set of this way
4:      orr     r10, r12, r3, lsl r0    @ level | way (a shift of 32 gives 0)
        orr     r10, r10, r1, lsl r2    @ | set
        mcr     CP15_DCCISW_IDX(r10)
        subs    r1, r1, #1
        bpl     4b
        subs    r3, r3, #1
        bpl     3b
        mrc     CP15_CLIDR(r10)
5:      add     r12, r12, #2
        b       1b
6:      mov     r0, #0
        mcr     CP15_CSSELR(r0)
        mcr     CP15_DSB(r0)
        mcr     CP15_ISB(r0)
        mov     pc, lr
ENDFUNC dcache_clean_to_coherency
