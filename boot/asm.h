// Shared pieces of the image's assembly: routine framing, the instructions of
// the virtualization extensions and the processor-state constants.
// Assembly only (every file that includes it is preprocessed as
// assembler-with-cpp); CP15 registers and their bits are in cp15.h.
#pragma once

// Routine framing. Each routine opens with FUNC (global) or LOCAL_FUNC
// (file-local) and closes with ENDFUNC, which records its size; a table of
// data opens with OBJECT and closes with ENDOBJECT. The framing emits no
// code: alignment stays with the routine, in front of its FUNC.
        .macro FUNC name
        .global \name
        .type \name, %function
\name:
        .endm

        .macro LOCAL_FUNC name
        .type \name, %function
\name:
        .endm

        .macro ENDFUNC name
        .size \name, . - \name
        .endm

        .macro OBJECT name
        .global \name
        .type \name, %object
\name:
        .endm

        .macro ENDOBJECT name
        .size \name, . - \name
        .endm

// Instructions of the virtualization extensions (and the ARMv7 ISB), which
// the ARMv4 assembler does not accept: written as words, so that every
// object stays marked ARMv4. Each runs only in code that a mode test has
// shown to be in, or to have come from, HYP mode.
#define HVC_0           .inst 0xe1400070        /* hvc #0 */
#define ERET            .inst 0xe160006e        /* eret */
#define ERET_EQ         .inst 0x0160006e        /* ereteq */
#define ISB_SY          .inst 0xf57ff06f        /* isb sy */
// msr ELR_hyp, r<rn>: the return address of an exception return from HYP.
#define MSR_ELR_HYP(rn) .inst (0xe12ef300 | (rn))

// Program status register: the mode field, its values, and the mask bits.
#define PSR_MODE_MASK   0x1f
#define PSR_MODE_PRIV_BITS 0x3  // mode bits 1..0: both clear in User mode only
#define PSR_MODE_SVC    0x13
#define PSR_MODE_HYP    0x1a
#define PSR_F           (1 << 6)                // FIQ masked
#define PSR_I           (1 << 7)                // IRQ masked
#define PSR_A           (1 << 8)                // asynchronous aborts masked

// Start-up register convention: bit 0 of r4 (the kernel address, always
// even) is set while the caches still have to be turned on; the clean
// methods skip their data-cache work while it is set.
#define CACHE_OFF_MARK  1
