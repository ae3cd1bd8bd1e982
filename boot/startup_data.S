// The global table at the start of .data and the boot wrapper's bss words.
// The table holds link-time addresses; the start-up code adds the distance
// between run and link address to each slot before anything reads them.
// The slot order is that of startup_got.h.

#include "asm.h"

        .syntax unified
        .section .data.startup_got, "aw", %progbits
        .balign 4
        .global startup_got
        .global startup_got_end
startup_got:
        .word   payload_end             @ payload end, size word included
        .word   arena_next
        .word   payload_start
        .word   arena_live_count
        .word   crc32_table
        .word   arena_end
        .word   halt_with_message
        .word   kernel_output_addr
        .word   boot_machine_number
        .word   arena_start
startup_got_end:

// The canary that the device-tree library's stack-protected functions
// compare. The library reads it through a slot in .got, which
// fix_stack_guard_slot points at the run-time copy of this word.
        .section .data.stack_guard, "aw", %progbits
        .balign 4
        .global __stack_chk_guard
__stack_chk_guard:
        .word   0x5fa3c92e

        .section .bss.boot_words, "aw", %nobits
        .balign 8
        .global arena_end, arena_start, kernel_output_addr
        .global boot_machine_number, arena_live_count, arena_next, crc32_table
arena_end:              .space 4
arena_start:            .space 4
kernel_output_addr:     .space 4
boot_machine_number:    .space 4
arena_live_count:       .space 4
arena_next:             .space 4
crc32_table:            .space 1024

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
        bx      lr
        .balign 4
.Lgot_base:     .word _GLOBAL_OFFSET_TABLE_ - (.Lpc_got + 8)
.Lguard_slot:   .word __stack_chk_guard(GOT)
.Lguard:        .word __stack_chk_guard - (.Lpc_guard + 8)
ENDFUNC fix_stack_guard_slot
