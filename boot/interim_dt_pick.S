// Interim stand-in for the device-tree memory start until the real routine
// (boot/dt_memory_start.cpp) is listed in sources.cmake in its place.

        .syntax unified
        .arm
        .section .text.boot.dt_interim, "ax", %progbits
// dt_pick_memory_start(guess, tree): the guess stands.
        .global dt_pick_memory_start
        .type dt_pick_memory_start, %function
dt_pick_memory_start:
        bx      lr
        .size dt_pick_memory_start, . - dt_pick_memory_start
