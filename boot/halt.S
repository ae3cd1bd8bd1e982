// The fatal stop and the two stop hooks. They reach their texts relative to
// their own position and use no stack and no global table, so they work at
// any time: before the table fix-up, with the MMU off, from the EFI stub.

        .syntax unified
        .arm
        .section .text.boot.halt, "ax", %progbits

// boot_char_output(text): the boot wrapper's character output. Nothing is
// emitted in this image, but every byte of the text is read up to its NUL.
// Uses r0 and r1 only.
        .global boot_char_output
        .type boot_char_output, %function
boot_char_output:
1:      ldrb    r1, [r0], #1
        cmp     r1, #0
        bne     1b
        bx      lr
        .size boot_char_output, . - boot_char_output

// halt_with_message(message): never returns. Caches, MMU and interrupt masks
// stay as they are. The loop keeps the message in r0, so a debugger that
// stops the processor can tell why it halted.
        .global halt_with_message
        .type halt_with_message, %function
halt_with_message:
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
        .size halt_with_message, . - halt_with_message

        .global report_divide_by_zero
        .type report_divide_by_zero, %function
report_divide_by_zero:
        adr     r0, .Ldivide
        b       halt_with_message
        .size report_divide_by_zero, . - report_divide_by_zero

        .global report_buffer_overflow
        .type report_buffer_overflow, %function
report_buffer_overflow:
        adr     r0, .Loverflow
        b       halt_with_message
        .size report_buffer_overflow, . - report_buffer_overflow

// The stack-protected functions of the device-tree library end here when
// their canary was overwritten.
        .global __stack_chk_fail
        .type __stack_chk_fail, %function
__stack_chk_fail:
        adr     r0, .Lsmashed
        b       halt_with_message
        .size __stack_chk_fail, . - __stack_chk_fail

.Lnewlines:     .asciz "\n\n"
.Lhalted:       .asciz "\n\n -- System halted"
.Ldivide:       .asciz "Attempting division by 0!"
.Loverflow:     .asciz "detected buffer overflow"
.Lsmashed:      .asciz "stack smashing detected"
        .balign 4
