// The device-tree library's stack guard: the canary that its stack-protected
// functions compare, and fix_stack_guard_slot, which points the library's
// .got slot for the canary at the canary's run-time copy. (Their stop on a
// mismatch, __stack_chk_fail, is with the other stops in halt.S.)

#include "asm.h"

        .syntax unified
        .section .data.stack_guard, "aw", %progbits
        .balign 4
        .global __stack_chk_guard
__stack_chk_guard:
        .word   0x5fa3c92e

// fix_stack_guard_slot (include/stack_guard.h): stores the run-time address
// of __stack_chk_guard into the library's .got slot for it. The linker fills
// that slot with the link address, which is wrong wherever the image does not
// run at 0. An assignment, so running it again (after a self-move) is
// harmless. Needs no stack and no global table.
// In: -. Out: -. Clobbers: r0-r2.
        .section .text.boot.guard, "ax", %progbits
        .arm
FUNC fix_stack_guard_slot
        ldr     r0, .Lgot_base
.Lpc_got:
        add     r0, pc, r0              @ run-time _GLOBAL_OFFSET_TABLE_
        ldr     r1, .Lguard_slot
        add     r0, r0, r1              @ run-time address of the slot
        ldr     r1, .Lguard
.Lpc_guard:
        add     r1, pc, r1              @ run-time address of the canary
        str     r1, [r0]
        mov     pc, lr
        .balign 4
.Lgot_base:     .word _GLOBAL_OFFSET_TABLE_ - (.Lpc_got + 8)
.Lguard_slot:   .word __stack_chk_guard(GOT)
.Lguard:        .word __stack_chk_guard - (.Lpc_guard + 8)
ENDFUNC fix_stack_guard_slot
