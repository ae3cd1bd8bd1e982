// HYP-mode stub: a known HYP configuration, a minimal HYP vector table whose
// hypervisor-trap entry serves calls made from SVC mode, and the two calls.
//
// The HYP registers, HVC and ERET exist only on cores with the virtualization
// extensions; every instruction of that kind lies behind the mode test of
// hyp_mode_init or in code that runs only in HYP mode or in a boot that began
// in HYP mode. Only the first four instructions of hyp_mode_init run on
// every processor, and they are ARMv4 instructions.

#include "asm.h"
#include "cp15.h"

        .syntax unified
        .arm

#define HYP_CALL_SET_VECTOR_BASE  0
#define HYP_CALL_JUMP             1
#define HYP_CALL_BAD_FUNCTION     0x0badca11

#define ID_PFR1_GIC_SYSREG        (0xf << 28)
#define ICC_HSRE_SRE              (1 << 0)
#define ICC_HSRE_ENABLE           (1 << 3)
#define HDCR_HPMN                 0x1f

        .section .text.startup.hyp, "ax", %progbits

// hyp_mode_init: in HYP mode, resets the HYP configuration and makes
// hyp_trap_table the HYP vector base; elsewhere returns at once.
// In: -. Out: r4 = CPSR mode field. Clobbers: r7 (HYP mode only), flags.
FUNC hyp_mode_init
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        teq     r4, #PSR_MODE_HYP
        movne   pc, lr
        adr     r7, hyp_trap_table
        mcr     CP15_HVBAR(r7)
        mov     r7, #0
        mcr     CP15_HCR(r7)                @ no virtualisation, no traps
        mcr     CP15_HCPTR(r7)              @ no coprocessor traps
        mcr     CP15_HSTR(r7)               @ no system-register traps
        mcr     CP15_HSCTLR(r7)             @ HYP MMU, caches, checks off
        mrc     CP15_HDCR(r7)
        and     r7, r7, #HDCR_HPMN          @ counters kept, traps cleared
        mcr     CP15_HDCR(r7)
        mrc     CP15_SCTLR(r7)
        orr     r7, r7, #SCTLR_CP15BEN
        bic     r7, r7, #(SCTLR_ITD | SCTLR_SED)
        bic     r7, r7, #(SCTLR_WXN | SCTLR_UWXN)
        mcr     CP15_SCTLR(r7)
        mrc     CP15_MIDR(r7)
        mcr     CP15_VPIDR(r7)
        mrc     CP15_MPIDR(r7)
        mcr     CP15_VMPIDR(r7)
        mrc     CP15_ID_PFR1(r7)
        tst     r7, #ID_PFR1_GIC_SYSREG
        moveq   pc, lr
        mrc     CP15_ICC_HSRE(r7)
        orr     r7, r7, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
        mcr     CP15_ICC_HSRE(r7)
        ISB_SY
        mrc     CP15_ICC_HSRE(r7)
        tst     r7, #ICC_HSRE_SRE
        movne   r7, #0
        mcrne   CP15_ICH_HCR(r7)            @ virtual CPU interface off
        mov     pc, lr
ENDFUNC hyp_mode_init

// hyp_call_set_vector_base: HVBAR := r0 through a hypervisor call made from
// SVC mode; made in HYP mode, the call is taken through entry 2 of the
// current HYP vector table instead.
// In: r0 = 32-byte-aligned HYP vector table. Out: r0 = 0. Clobbers: r1.
FUNC hyp_call_set_vector_base
        mov     r1, r0
        mov     r0, #HYP_CALL_SET_VECTOR_BASE
        HVC_0
        mov     pc, lr
ENDFUNC hyp_call_set_vector_base

// hyp_call_jump: continues at r0 in HYP mode through a hypervisor call.
// In: r0 = address. Out: does not return when served. Clobbers: r0, r1.
FUNC hyp_call_jump
        mov     r1, r0
        mov     r0, #HYP_CALL_JUMP
        HVC_0
        mov     pc, lr
ENDFUNC hyp_call_jump

// hyp_trap_table: HYP vectors; only the hypervisor trap (entry 5) is served,
// every other entry loops in place.
// In: an exception taken in HYP mode. Out: entry 5 goes on in hyp_trap_dispatch. Clobbers: -.
        .balign 32
FUNC hyp_trap_table
        b       .                           @ reset
        b       .                           @ undefined instruction
        b       .                           @ hypervisor call in HYP mode
        b       .                           @ prefetch abort
        b       .                           @ data abort
        b       hyp_trap_dispatch           @ hypervisor trap
        b       .                           @ IRQ
        b       .                           @ FIQ
ENDFUNC hyp_trap_table

// hyp_trap_dispatch: serves a hypervisor call made from SVC mode.
// In: r0 = function code, r1 = argument. Out: r0 = result (by ERET), or continues at r1 in HYP mode. Clobbers: r0 only (flags come back by ERET).
FUNC hyp_trap_dispatch
        teq     r0, #HYP_CALL_SET_VECTOR_BASE
        mcreq   CP15_HVBAR(r1)
        moveq   r0, #0
        ERET_EQ
        teq     r0, #HYP_CALL_JUMP
        moveq   pc, r1
        ldr     r0, =HYP_CALL_BAD_FUNCTION
        ERET
        .ltorg
ENDFUNC hyp_trap_dispatch
