// Test kernel entry. Records what the boot image handed over (r0-r2, CPSR,
// SCTLR, its own run address, the generic timer where there is one) before
// touching anything, then reports it through semihosting from tk_main.
// Position independent: it runs wherever it was placed.

        .syntax unified
        .arm
        .section .text.entry, "ax", %progbits
        .global _start
_start:
        b       1f
        .word   0x4e524b54              @ "TKRN"
        .word   0                       @ body size, written by the generator
        .word   0                       @ checksum, written by the generator
1:
        adr     r12, _start
        ldr     r11, [r12, #8]
        add     r11, r12, r11
        add     r11, r11, #0x1000       @ record, 4 KiB past the body's end
        stmia   r11, {r0, r1, r2}
        mrs     r3, cpsr
        str     r3, [r11, #12]
        mrc     p15, 0, r3, c1, c0, 0   @ SCTLR
        str     r3, [r11, #16]
        str     r12, [r11, #20]
        mov     r3, #0
        mov     r4, #0
        mov     r5, #0
        mrc     p15, 0, r6, c0, c0, 0   @ MIDR: CPUID scheme?
        and     r6, r6, #0x000f0000
        cmp     r6, #0x000f0000
        bne     2f
        mrc     p15, 0, r6, c0, c1, 1   @ ID_PFR1: generic timer?
        tst     r6, #0x000f0000
        beq     2f
        .inst   0xec543f1e              @ mrrc p15, 1, r3, r4, c14: CNTVCT
        mrc     p15, 0, r5, c14, c0, 0  @ CNTFRQ
2:      str     r3, [r11, #24]
        str     r4, [r11, #28]
        str     r5, [r11, #32]
        add     sp, r11, #0x10000
        mov     r0, r11
        bl      tk_main
3:      b       3b

// tk_semihost(op, arg): one semihosting call.
        .global tk_semihost
tk_semihost:
        svc     0x123456
        mov     pc, lr
