// The boot wrapper's character output, through which the decompression
// driver and the halt write their texts. It uses no stack and no global
// table, so it works at any time.

#include "asm.h"

        .syntax unified
        .arm
        .section .text.boot.char_output, "ax", %progbits

// boot_char_output(text): the boot wrapper's character output. Nothing is
// emitted in this image, but every byte of the text is read up to its NUL.
// In: r0 = NUL-terminated text. Out: -. Clobbers: r0, r1, flags.
FUNC boot_char_output
1:      ldrb    r1, [r0], #1
        cmp     r1, #0
        bne     1b
        mov     pc, lr
ENDFUNC boot_char_output
