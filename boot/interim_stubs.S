// Interim stand-ins for the HYP stub and the processor table, with their
// register contracts, until the real routines replace this file. They do the
// least that lets the boot-loader road run: no HYP set-up and no cache or
// MMU work.

        .syntax unified
        .arm

        .section .text.startup.hyp, "ax", %progbits
// Returns at once (outside HYP mode there is nothing to do). Keeps all
// registers but r4 and r7.
        .global hyp_mode_init
        .type hyp_mode_init, %function
hyp_mode_init:
        bx      lr
        .size hyp_mode_init, . - hyp_mode_init

// r0: a HYP vector table. May change r0 and r1.
        .global hyp_call_set_vector_base
        .type hyp_call_set_vector_base, %function
hyp_call_set_vector_base:
        bx      lr
        .size hyp_call_set_vector_base, . - hyp_call_set_vector_base

        .balign 32
        .global hyp_trap_table
        .type hyp_trap_table, %function
hyp_trap_table:
        .rept 8
        b       .
        .endr
        .size hyp_trap_table, . - hyp_trap_table

        .section .text.startup.cpu_on, "ax", %progbits
// r4: kernel address (mark clear). May change r0-r3, r6, r9-r12.
        .global cache_enable_for_cpu
        .type cache_enable_for_cpu, %function
cache_enable_for_cpu:
        bx      lr
        .size cache_enable_for_cpu, . - cache_enable_for_cpu

        .section .text.startup.cpu, "ax", %progbits
        .global cpu_table_dispatch
        .type cpu_table_dispatch, %function
cpu_table_dispatch:
        bx      lr
        .size cpu_table_dispatch, . - cpu_table_dispatch

        .global cpu_type_table
cpu_type_table:
        .word   0, 0                    @ matches every processor, does nothing

// May change r0-r3, r9-r12.
        .global cache_disable_for_cpu
        .type cache_disable_for_cpu, %function
cache_disable_for_cpu:
        bx      lr
        .size cache_disable_for_cpu, . - cache_disable_for_cpu

// r0: start, r1: end. May change r0-r3, r9-r12.
        .global cache_clean_for_cpu
        .type cache_clean_for_cpu, %function
cache_clean_for_cpu:
        bx      lr
        .size cache_clean_for_cpu, . - cache_clean_for_cpu

