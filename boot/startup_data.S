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
