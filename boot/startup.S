// Start-up code of the boot wrapper: the boot-loader entry, the placement
// check with its backward self-move, the common middle (table fix-up, bss
// clear, decompression) and the hand-over to the kernel.
//
// Register conventions from entry to hand-over:
//   r4  kernel address; bit 0 set while the caches still have to go on
//   r7  machine number
//   r8  boot-data address (device tree)
//   sp  top of the start-up stack
//   SPSR of the running mode: the processor state at entry
//
// The image is linked at 0 and runs wherever it was loaded: every address is
// found from the program counter and from startup_link_words, which the
// linker script places directly behind this section.

#include "image_layout.h"

        .syntax unified
        .arm

// Instructions that only run where the processor has the virtualisation
// extensions; the rest of the file assembles for ARMv5TE.
#define INSN_MSR_ELR_HYP_R0   .inst 0xe12ef300
#define INSN_ERET             .inst 0xe160006e
#define INSN_HVC_0            .inst 0xe1400070

// r1 := unpacked_size_word, read a byte at a time since it need not be
// 4-byte aligned. In: r0 = startup_link_words (its word 8 locates the size
// word). Clobbers r2, r3.
        .macro load_size_word
        ldr     r1, [r0, #32]
        add     r3, r0, #32
        add     r3, r3, r1              @ &unpacked_size_word
        ldrb    r1, [r3]
        ldrb    r2, [r3, #1]
        orr     r1, r1, r2, lsl #8
        ldrb    r2, [r3, #2]
        orr     r1, r1, r2, lsl #16
        ldrb    r2, [r3, #3]
        orr     r1, r1, r2, lsl #24
        .endm

        .section .text.startup.entry, "ax", %progbits

        .global boot_entry
        .type boot_entry, %function
boot_entry:
        mrs     r3, cpsr                @ entry CPSR; hyp_mode_init keeps r3
        bl      hyp_mode_init           @ changes r4 and r7 only
        mov     r7, r1                  @ machine number

        // The entry CPSR and the boot data stay in r3 and r2 until SVC mode:
        // r8 and r9 are banked in FIQ mode, so values put there before the
        // switch would be lost with it.
        tst     r3, #3                  @ User mode: ask the debug monitor for SVC
        bne     1f
        mov     r0, #0x17
        svc     0x123456
1:
        mrs     r0, cpsr
        bic     r1, r0, #0x1f
        orr     r1, r1, #(MODE_SVC | 0xc0)      @ SVC, IRQ and FIQ masked
        and     r0, r0, #0x1f
        cmp     r0, #MODE_HYP
        bne     2f
        orr     r1, r1, #0x100                  @ leaving HYP: mask aborts too
        msr     spsr_cxsf, r1
        adr     r0, 3f
        INSN_MSR_ELR_HYP_R0
        INSN_ERET
2:      msr     cpsr_c, r1
3:      msr     spsr_cxsf, r3           @ boot-mode record
        mov     r8, r2                  @ boot data

        ldr     r0, .Lwords_entry
.Lpc_entry:
        add     r6, pc, r0              @ r6 = startup_link_words
        ldr     r1, [r6, #20]
        add     r0, r6, #20
        add     sp, r0, r1              @ stack top
        bl      fix_stack_guard_slot    @ before the first device-tree call

        mov     r0, pc
        and     r0, r0, #0xf8000000     @ guess: running address, 128 MiB down
        mov     r1, r8
        bl      dt_pick_memory_start
        add     r4, r0, #KERNEL_ENTRY_OFFSET

        ldr     r0, .Lwords_window
.Lpc_window:
        add     r0, pc, r0
        ldr     r0, [r0, #28]
        .global cache_window_add
cache_window_add:
        add     r0, r0, pc              @ r0 = end of bss + CACHE_DEFER_MARGIN
        mov     r1, pc                  @ r1 = the program counter of this test
        cmp     r4, r1
        bls     4f
        cmp     r4, r0
        orrlo   r4, r4, #1              @ inside the window: defer the caches
        blo     check_placement
4:      bl      cache_enable_for_cpu
        .size boot_entry, . - boot_entry

// Runs once after entry and once more in a moved copy.
        .global check_placement
        .type check_placement, %function
check_placement:
        ldr     r0, .Lwords_place
.Lpc_place:
        add     r0, pc, r0              @ r0 = startup_link_words
        ldr     r1, [r0, #20]
        add     r2, r0, #20
        add     sp, r2, r1              @ stack top
        ldr     r1, [r0, #24]
        add     r11, r2, r1             @ end of the initialised data
        load_size_word                  @ r1 = decompressed size
        bic     r5, r4, #1              @ kernel address without the mark
        adds    r3, r5, r1
        bcs     size_word_past_top      @ the kernel would end past 2^32
        add     r2, sp, #(ARENA_SIZE + 0x4000)
        cmp     r5, r2
        bhs     prepare_and_unpack      @ kernel well above the arena
        mov     r2, r3                  @ r2 = the kernel's end
        adr     r3, prepare_and_unpack
        cmp     r2, r3
        bls     prepare_and_unpack      @ kernel ends below the code from here on

        adds    r10, r2, #0x900
        bcs     size_word_past_top
        bic     r10, r10, #0xff         @ r10 = destination
        adr     r9, check_placement
        bic     r9, r9, #31             @ r9 = source
        sub     r0, sp, r9
        add     r0, r0, #ARENA_SIZE
        adds    r0, r0, r10             @ end of the copy's arena
        bcs     size_word_past_top      @ the copy would reach past 2^32
        mrs     r0, spsr
        and     r0, r0, #0x1f
        cmp     r0, #MODE_HYP
        bne     5f
        ldr     r0, .Lhyp_trap_table
.Lpc_trap:
        add     r0, pc, r0
        sub     r0, r0, r9
        add     r0, r0, r10             @ where the table lies in the copy
        bl      hyp_call_set_vector_base
5:      sub     r12, r11, r9
        add     r12, r12, #31
        bic     r12, r12, #31           @ length, whole 32-byte blocks
        add     r0, r9, r12
        add     r1, r10, r12
        mov     lr, r9
6:      ldmdb   r0!, {r2, r3, r5, r6, r9, r10, r11, r12}
        stmdb   r1!, {r2, r3, r5, r6, r9, r10, r11, r12}
        cmp     r0, lr
        bhi     6b
        sub     r6, r1, r0              @ r6 = destination - source
        mov     r0, r1
        add     r1, sp, r6              @ the copy up to its own stack top
        bl      cache_clean_for_cpu
        adr     r0, check_placement
        add     r0, r0, r6
        mov     pc, r0                  @ go on in the copy
// A size word that puts the kernel's end past the top of the address space
// cannot be placed or moved round: a wrapped end would pass the placement
// check and the decoder would write over the running image, and a copy (with
// its bss, stack and arena) that reaches past the top would wrap the copy
// loop's stores round to low memory. Stop instead.
size_word_past_top:
        adr     r0, .Lsize_word_message
        b       halt_with_message
        .size check_placement, . - check_placement

        .global prepare_and_unpack
        .type prepare_and_unpack, %function
prepare_and_unpack:
        ldr     r0, .Lwords_prep
.Lpc_prep:
        add     r0, pc, r0              @ r0 = startup_link_words
        ldr     r1, [r0]
        subs    r9, r0, r1              @ r9 = run address - link address
        ldmib   r0, {r2, r3, r10, r11}  @ bss start, bss end, table start, end
        add     r2, r2, r9
        add     r3, r3, r9
        beq     2f
        add     r10, r10, r9
        add     r11, r11, r9
1:      cmp     r10, r11
        ldrlo   r12, [r10]
        addlo   r12, r12, r9
        strlo   r12, [r10], #4
        blo     1b
2:      mov     r12, #0
3:      cmp     r2, r3
        strlo   r12, [r2], #4
        blo     3b
        bl      fix_stack_guard_slot    // right for this copy too
        tst     r4, #1
        beq     4f
        bic     r4, r4, #1
        bl      cache_enable_for_cpu
4:      mov     r0, r4
        mov     r1, sp                  @ arena: [stack top, stack top + 64 KiB)
        add     r2, sp, #ARENA_SIZE
        mov     r3, r7
        bl      unpack_kernel_image

        ldr     r0, .Lwords_size
.Lpc_size:
        add     r0, pc, r0
        load_size_word
        mov     r0, r4
        add     r1, r4, r1
        bl      cache_clean_for_cpu
        bl      cache_disable_for_cpu
        .size prepare_and_unpack, . - prepare_and_unpack

        .global handover_to_kernel
        .type handover_to_kernel, %function
handover_to_kernel:
        mrs     r0, spsr
        and     r0, r0, #0x1f
        cmp     r0, #MODE_HYP
        bne     jump_to_kernel
        ldr     r0, .Lhyp_vectors
.Lpc_vectors:
        add     r0, pc, r0
        bl      hyp_call_set_vector_base
        INSN_HVC_0                      @ taken in HYP: runs jump_to_kernel
1:      b       1b

.Lsize_word_message:
        .asciz  "XZ-compressed data is corrupt"
        .balign 4
.Lwords_entry:  .word startup_link_words - (.Lpc_entry + 8)
.Lwords_window: .word startup_link_words - (.Lpc_window + 8)
.Lwords_place:  .word startup_link_words - (.Lpc_place + 8)
.Lwords_prep:   .word startup_link_words - (.Lpc_prep + 8)
.Lwords_size:   .word startup_link_words - (.Lpc_size + 8)
.Lhyp_trap_table: .word hyp_trap_table - (.Lpc_trap + 8)
.Lhyp_vectors:  .word hyp_handover_vectors - (.Lpc_vectors + 8)
        .size handover_to_kernel, . - handover_to_kernel
// startup_link_words follows (linker script).
