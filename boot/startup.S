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

#include "asm.h"
#include "image_layout.h"

        .syntax unified
        .arm

// The debug monitor's request to enter supervisor mode (ARM semihosting),
// made through a supervisor call with this number.
#define SEMIHOSTING_SVC         0x123456
#define SEMIHOSTING_ENTER_SVC   0x17

#define RAM_START_GUESS_MASK    0xf8000000      /* running address, 128 MiB down */
#define NO_MOVE_GAP             0x4000          /* kernel this far above the arena: no move */
#define MOVE_GAP                0x900           /* move destination: kernel end + this, */
#define MOVE_ALIGN              0x100           /* ... rounded down to this */
#define MOVE_BLOCK              32              /* unit of the self-move */

// The offsets at which this file reads startup_link_words, as absolute
// symbols for the linker script's checks of its layout. Words 4 to 16 are
// read with one ldmib after word 0, so they must follow it in order.
        .global link_word_self, link_word_bss_start, link_word_bss_end
        .global link_word_got_start, link_word_got_end, link_word_stack_top
        .global link_word_data_end, link_word_cache_window, link_word_size_word
        .set link_word_self, LINK_WORD_SELF
        .set link_word_bss_start, LINK_WORD_BSS_START
        .set link_word_bss_end, LINK_WORD_BSS_END
        .set link_word_got_start, LINK_WORD_GOT_START
        .set link_word_got_end, LINK_WORD_GOT_END
        .set link_word_stack_top, LINK_WORD_STACK_TOP
        .set link_word_data_end, LINK_WORD_DATA_END
        .set link_word_cache_window, LINK_WORD_CACHE_WINDOW
        .set link_word_size_word, LINK_WORD_SIZE_WORD
        .if LINK_WORD_BSS_START != LINK_WORD_SELF + 4 || \
            LINK_WORD_BSS_END != LINK_WORD_SELF + 8 || \
            LINK_WORD_GOT_START != LINK_WORD_SELF + 12 || \
            LINK_WORD_GOT_END != LINK_WORD_SELF + 16
        .error "prepare_and_unpack reads link words 4 to 16 with one ldmib"
        .endif

// load_size_word: r1 := unpacked_size_word, read a byte at a time since it
// need not be 4-byte aligned; the size-word link word locates it.
// In: r0 = startup_link_words. Out: r1 = decompressed size. Clobbers: r2, r3.
        .macro load_size_word
        ldr     r1, [r0, #LINK_WORD_SIZE_WORD]
        add     r3, r0, #LINK_WORD_SIZE_WORD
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

// boot_entry: the boot-loader road, from the entry words to check_placement.
// In: r1 = machine number, r2 = boot data; any mode, MMU off. Out: falls through into check_placement in SVC mode (IRQ, FIQ masked) with r4 = kernel address (bit 0: caches deferred), r7, r8, sp = stack top, SPSR = entry CPSR. Clobbers: r0-r3, r6, r9-r12, lr, flags.
FUNC boot_entry
        mrs     r3, cpsr                @ entry CPSR; hyp_mode_init keeps r3
        bl      hyp_mode_init           @ changes r4 and r7 only
        mov     r7, r1                  @ machine number

        // The entry CPSR and the boot data stay in r3 and r2 until SVC mode:
        // r8 and r9 are banked in FIQ mode, so values put there before the
        // switch would be lost with it.
        tst     r3, #PSR_MODE_PRIV_BITS @ User mode: ask the debug monitor for SVC
        bne     1f
        mov     r0, #SEMIHOSTING_ENTER_SVC
        svc     SEMIHOSTING_SVC
1:
        mrs     r0, cpsr
        bic     r1, r0, #PSR_MODE_MASK
        orr     r1, r1, #(PSR_MODE_SVC | PSR_I | PSR_F) @ SVC, IRQ and FIQ masked
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     2f
        orr     r1, r1, #PSR_A                  @ leaving HYP: mask aborts too
        msr     spsr_cxsf, r1
        adr     r0, 3f
        MSR_ELR_HYP(0)                  @ ELR_hyp := r0
        ERET
2:      msr     cpsr_c, r1
3:      msr     spsr_cxsf, r3           @ boot-mode record
        mov     r8, r2                  @ boot data

        ldr     r0, .Lwords_entry
.Lpc_entry:
        add     r6, pc, r0              @ r6 = startup_link_words
        ldr     r1, [r6, #LINK_WORD_STACK_TOP]
        add     r0, r6, #LINK_WORD_STACK_TOP
        add     sp, r0, r1              @ stack top
        bl      fix_stack_guard_slot    @ before the first device-tree call

        mov     r0, pc
        and     r0, r0, #RAM_START_GUESS_MASK   @ guess: running address, 128 MiB down
        mov     r1, r8
        bl      dt_pick_memory_start
        add     r4, r0, #KERNEL_ENTRY_OFFSET

        ldr     r0, .Lwords_window
.Lpc_window:
        add     r0, pc, r0
        ldr     r0, [r0, #LINK_WORD_CACHE_WINDOW]
        .global cache_window_add        @ that link word counts from here + 8
cache_window_add:
        add     r0, r0, pc              @ r0 = end of bss + CACHE_DEFER_MARGIN
        mov     r1, pc                  @ r1 = the program counter of this test
        cmp     r4, r1
        bls     4f
        cmp     r4, r0
        orrlo   r4, r4, #CACHE_OFF_MARK @ inside the window: defer the caches
        blo     check_placement
4:      bl      cache_enable_for_cpu
        // No branch here: boot_entry falls through into check_placement,
        // which must follow it directly.
ENDFUNC boot_entry

// check_placement: moves the image above the kernel when the kernel would
// overwrite it; runs once after entry and once more in a moved copy.
// Entered from boot_entry (by falling out of it, or by its branch when the
// caches are deferred), and by the branch of a moved copy into its own copy.
// In: r4 = kernel address (bit 0: caches deferred), r7, r8, SPSR = boot-mode record. Out: continues in prepare_and_unpack (here or in the copy) with r4, r7, r8 and sp = stack top of the running copy; halts on a size word that wraps. Clobbers: r0-r3, r5, r6, r9-r12, lr, flags.
FUNC check_placement
        ldr     r0, .Lwords_place
.Lpc_place:
        add     r0, pc, r0              @ r0 = startup_link_words
        ldr     r1, [r0, #LINK_WORD_STACK_TOP]
        add     r2, r0, #LINK_WORD_STACK_TOP
        add     sp, r2, r1              @ stack top
        ldr     r1, [r0, #LINK_WORD_DATA_END]   @ counted from the stack-top word
        add     r11, r2, r1             @ end of the initialised data
        load_size_word                  @ r1 = decompressed size
        bic     r5, r4, #CACHE_OFF_MARK @ kernel address without the mark
        adds    r3, r5, r1
        bcs     size_word_past_top      @ the kernel would end past 2^32
        add     r2, sp, #(ARENA_SIZE + NO_MOVE_GAP)
        cmp     r5, r2
        bhs     prepare_and_unpack      @ kernel well above the arena
        mov     r2, r3                  @ r2 = the kernel's end
        adr     r3, prepare_and_unpack
        cmp     r2, r3
        bls     prepare_and_unpack      @ kernel ends below the code from here on

        adds    r10, r2, #MOVE_GAP
        bcs     size_word_past_top
        bic     r10, r10, #(MOVE_ALIGN - 1)     @ r10 = destination
        adr     r9, check_placement
        bic     r9, r9, #(MOVE_BLOCK - 1)       @ r9 = source
        sub     r0, sp, r9
        add     r0, r0, #ARENA_SIZE
        adds    r0, r0, r10             @ end of the copy's arena
        bcs     size_word_past_top      @ the copy would reach past 2^32
        mrs     r0, spsr
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     5f
        ldr     r0, .Lhyp_trap_table
.Lpc_trap:
        add     r0, pc, r0
        sub     r0, r0, r9
        add     r0, r0, r10             @ where the table lies in the copy
        bl      hyp_call_set_vector_base
5:      sub     r12, r11, r9
        add     r12, r12, #(MOVE_BLOCK - 1)
        bic     r12, r12, #(MOVE_BLOCK - 1)     @ length, whole 32-byte blocks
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
ENDFUNC check_placement

// prepare_and_unpack: the common middle of both roads: table fix-up, bss
// clear, caches on if deferred, decompression, kernel cleaned, caches off.
// In: r4 = kernel address (bit 0: caches deferred), r7, r8, sp = stack top, SPSR = boot-mode record. Out: falls through into handover_to_kernel with r4 = kernel address (mark clear), r7, r8, the kernel in place, MMU and data cache off. Clobbers: r0-r3, r6, r9-r12, lr, flags.
FUNC prepare_and_unpack
        ldr     r0, .Lwords_prep
.Lpc_prep:
        add     r0, pc, r0              @ r0 = startup_link_words
        ldr     r1, [r0, #LINK_WORD_SELF]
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
        tst     r4, #CACHE_OFF_MARK
        beq     4f
        bic     r4, r4, #CACHE_OFF_MARK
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
        // No branch here: prepare_and_unpack falls through into
        // handover_to_kernel, which must follow it directly.
ENDFUNC prepare_and_unpack

// handover_to_kernel: enters the kernel, through HYP mode when the boot-mode
// record says HYP. Entered only by falling out of prepare_and_unpack.
// In: r4 = kernel address (mark clear), r7, r8, SPSR = boot-mode record. Out: does not return; the kernel runs (jump_to_kernel). Clobbers: r0-r2, lr, flags.
FUNC handover_to_kernel
        mrs     r0, spsr
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     jump_to_kernel
        ldr     r0, .Lhyp_vectors
.Lpc_vectors:
        add     r0, pc, r0
        bl      hyp_call_set_vector_base
        HVC_0                           @ taken in HYP: runs jump_to_kernel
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
ENDFUNC handover_to_kernel
// startup_link_words follows (linker script).
