// The fatal stop and the three stop hooks. They reach their texts relative to
// their own position and use no stack and no global table, so they work at
// any time: before the table fix-up, with the MMU off, from the EFI stub.
// They write through boot_char_output (char_output.S).

#include "asm.h"

        .syntax unified
        .arm
        .section .text.boot.halt, "ax", %progbits

// halt_with_message(message): caches, MMU and interrupt masks stay as they
// are. The loop keeps the message in r0, so a debugger that stops the
// processor can tell why it halted.
// In: r0 = NUL-terminated message. Out: never returns; r0 = message in halt_loop. Clobbers: r1, r5, lr, flags.
FUNC halt_with_message
        mov     r5, r0
        adr     r0, .Lnewlines
        bl      boot_char_output
        mov     r0, r5
        bl      boot_char_output
        adr     r0, .Lhalted
        bl      boot_char_output
        mov     r0, r5
        .global halt_loop
halt_loop:
        b       halt_loop
ENDFUNC halt_with_message

// report_divide_by_zero: the division helpers' stop.
// In: -. Out: never returns (halt_with_message). Clobbers: r0, r1, r5, lr, flags.
FUNC report_divide_by_zero
        adr     r0, .Ldivide
        b       halt_with_message
ENDFUNC report_divide_by_zero

// report_buffer_overflow: the stop for a detected buffer overflow.
// In: -. Out: never returns (halt_with_message). Clobbers: r0, r1, r5, lr, flags.
FUNC report_buffer_overflow
        adr     r0, .Loverflow
        b       halt_with_message
ENDFUNC report_buffer_overflow

// __stack_chk_fail: the stack-protected functions of the device-tree library
// end here when their canary was overwritten.
// In: -. Out: never returns (halt_with_message). Clobbers: r0, r1, r5, lr, flags.
FUNC __stack_chk_fail
        adr     r0, .Lsmashed
        b       halt_with_message
ENDFUNC __stack_chk_fail

.Lnewlines:     .asciz "\n\n"
.Lhalted:       .asciz "\n\n -- System halted"
.Ldivide:       .asciz "Attempting division by 0!"
.Loverflow:     .asciz "detected buffer overflow"
.Lsmashed:      .asciz "stack smashing detected"
        .balign 4
