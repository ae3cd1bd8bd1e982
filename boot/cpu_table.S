// Processor table and per-processor cache and MMU control.
//
// cpu_type_table is keyed by the main ID register; the three front routines
// pick a method slot of the first matching row and run it. Everything here is
// start-up code: no stack, no global data, position independent, and only
// instructions of ARMv4 outside the methods of newer processors (ARMv6 and
// ARMv7 barriers are the CP15 operations, which those cores all have).
//
// Register use shared by all routines: r4 = kernel address, its bit 0 the
// cache-off mark (set: the clean methods skip their data-cache work). r4, r5,
// r7, r8, sp and the SPSR are never touched; 'off' and 'clean' keep r6 too.

#include "asm.h"
#include "cp15.h"

        .syntax unified
        .arm

// Slot offsets within a row: id, mask, then one instruction per operation.
#define CPU_ROW_ID        0
#define CPU_ROW_MASK      4
#define CPU_METHOD_ON     8
#define CPU_METHOD_OFF    12
#define CPU_METHOD_CLEAN  16
#define CPU_ROW_SIZE      20

// Section descriptor bits (short-descriptor format, domain 0, TEX 0).
#define SECT_UNCACHED     0xc12    // full access, section, bit 4 (XN on ARMv6+)
#define SECT_AP_FULL      0xc00
#define SECT_FLAGS_V4     0x1e     // section, B, C, bit 4: write-back
#define SECT_FLAGS_V7     0x0e     // section, B, C: write-back, executable
#define SECTION_SHIFT     20
#define PGDIR_SIZE        0x4000
#define CACHE_WINDOW      0x10000000

// ---------------------------------------------------------------------------
        .section .text.startup.cpu_on, "ax", %progbits

// cache_enable_for_cpu: caches (and MMU) on for the running processor; the
// 16 KiB below the kernel address must be free for the page directory.
// In: r4 = kernel address, mark clear. Out: caches (and MMU) on. Clobbers: r0-r3, r6, r9-r12, lr, flags.
FUNC cache_enable_for_cpu
        mov     r3, #CPU_METHOD_ON
        b       cpu_table_dispatch
ENDFUNC cache_enable_for_cpu

// mmu4_cache_enable: flat map, write buffer drained, TLB flushed, MMU and
// caches on (ARMv4/ARMv5 MMU cores).
// In: r4 = kernel address. Out: MMU and caches on. Clobbers: r0-r3, r6, r9, r10, r12, lr, flags.
LOCAL_FUNC mmu4_cache_enable
        mov     r12, lr
        mov     r6, #SECT_FLAGS_V4
        bl      build_flat_section_map
        mov     r0, #0
        mcr     CP15_DSB(r0)
        mcr     CP15_TLBIALL(r0)
        mrc     CP15_SCTLR(r0)
        orr     r0, r0, #(SCTLR_I | SCTLR_RR)
        orr     r0, r0, #(SCTLR_P | SCTLR_CP15BEN)
        bl      mmu_enable_common
        mov     r0, #0
        mcr     CP15_TLBIALL(r0)
        mov     pc, r12
ENDFUNC mmu4_cache_enable

// mmu6_cache_enable: ARM11: alignment checks off, unaligned model on, then as
// mmu4_cache_enable.
// In: r4 = kernel address. Out: MMU and caches on. Clobbers: r0-r3, r6, r9, r10, r12, lr, flags.
LOCAL_FUNC mmu6_cache_enable
        mrc     CP15_SCTLR(r0)
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        mcr     CP15_SCTLR(r0)
        b       mmu4_cache_enable
ENDFUNC mmu6_cache_enable

// fa526_cache_enable: flat map, both caches invalidated, MMU and caches on
// (FA526).
// In: r4 = kernel address. Out: MMU and caches on. Clobbers: r0-r3, r6, r9, r10, r12, lr, flags.
LOCAL_FUNC fa526_cache_enable
        mov     r12, lr
        mov     r6, #SECT_FLAGS_V4
        bl      build_flat_section_map
        mov     r0, #0
        mcr     CP15_CACHES_INV(r0)
        mcr     CP15_DSB(r0)
        mcr     CP15_TLBIALL(r0)
        mrc     CP15_SCTLR(r0)
        orr     r0, r0, #SCTLR_I
        bl      mmu_enable_common
        mov     r0, #0
        mcr     CP15_TLBIALL(r0)
        mov     pc, r12
ENDFUNC fa526_cache_enable

// mmu7_cache_enable: ARMv7 (and ARMv6 with the CPUID scheme): flat map and
// MMU when the core has VMSA, caches on in any case.
// In: r4 = kernel address. Out: caches (and MMU) on. Clobbers: r0-r3, r6, r9-r12, lr, flags.
LOCAL_FUNC mmu7_cache_enable
        mov     r12, lr
        mrc     CP15_SCTLR(r0)
        tst     r0, #SCTLR_CP15BEN
        orreq   r0, r0, #SCTLR_CP15BEN
        mcreq   CP15_SCTLR(r0)
        mcreq   CP15_ISB(r0)
        mrc     CP15_ID_MMFR0(r11)
        ands    r11, r11, #0xf              @ r11 != 0: VMSA
        movne   r6, #SECT_FLAGS_V7
        blne    build_flat_section_map
        mov     r0, #0
        mcr     CP15_DSB(r0)
        cmp     r11, #0
        mcrne   CP15_TLBIALL(r0)
        mrc     CP15_SCTLR(r0)
        bic     r0, r0, #SCTLR_TRE
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
        orr     r0, r0, #(SCTLR_I | SCTLR_RR)
        orr     r0, r0, #SCTLR_U
        cmp     r11, #0
        beq     1f
        orr     r0, r0, #SCTLR_M
        mrc     CP15_TTBCR(r1)
        bic     r1, r1, #(1 << 31)          @ EAE: short descriptors
        bic     r1, r1, #0x17               @ PD0 and N: TTBR0 walks everything
        mcr     CP15_TTBR0(r3)
        mvn     r2, #2                      @ domain 0 client, 1-15 manager
        mcr     CP15_DACR(r2)
        mcr     CP15_TTBCR(r1)
1:      mcr     CP15_ISB(r2)
        mcr     CP15_SCTLR(r0)
        mrc     CP15_SCTLR(r0)
        mcr     CP15_ISB(r0)
        mov     pc, r12
ENDFUNC mmu7_cache_enable

// mpu4_cache_enable: protection unit region 7 over 4 GiB, cacheable and
// bufferable, caches on (ARM940T, ARM946E-S).
// In: -. Out: protection unit and caches on. Clobbers: r0.
LOCAL_FUNC mpu4_cache_enable
        mov     r0, #0x3f                   @ base 0, 4 GiB, enabled
        mcr     CP15_PU_DREGION7(r0)
        mcr     CP15_PU_IREGION7(r0)
        mov     r0, #0x80                   @ region 7
        mcr     CP15_PU_DCACHEABLE(r0)
        mcr     CP15_PU_ICACHEABLE(r0)
        mcr     CP15_PU_BUFFERABLE(r0)
        mov     r0, #0xc000                 @ region 7 full access
        mcr     CP15_PU_IAP(r0)
        mcr     CP15_PU_DAP(r0)
        mov     r0, #0
        mcr     CP15_DSB(r0)
        mcr     CP15_ICIALLU(r0)
        mcr     CP15_DCACHE_INV(r0)
        mrc     CP15_SCTLR(r0)
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_CP15BEN)
        orr     r0, r0, #SCTLR_I
        mcr     CP15_SCTLR(r0)
        mov     r0, #0
        mcr     CP15_ICIALLU(r0)
        mcr     CP15_DCACHE_INV(r0)
        mov     pc, lr
ENDFUNC mpu4_cache_enable

// mpu3_cache_enable: as mpu4_cache_enable for the unified-cache ARM740T.
// In: -. Out: protection unit and cache on. Clobbers: r0.
LOCAL_FUNC mpu3_cache_enable
        mov     r0, #0x3f
        mcr     CP15_PU_DREGION7(r0)
        mov     r0, #0x80
        mcr     CP15_PU_DCACHEABLE(r0)
        mcr     CP15_PU_BUFFERABLE(r0)
        mov     r0, #0xc000
        mcr     CP15_PU_DAP(r0)
        mov     r0, #0
        mcr     CP15_IDCACHE_INV(r0)
        mrc     CP15_SCTLR(r0)
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     CP15_SCTLR(r0)
        mov     r0, #0
        mcr     CP15_IDCACHE_INV(r0)
        mov     pc, lr
ENDFUNC mpu3_cache_enable

// build_flat_section_map: 4096 one-to-one 1 MiB sections at
// (r4 - 16 KiB) & ~0x3fff; the 256 MiB from the directory's 256 KiB-aligned
// base and the two sections from the running code on get S | 0xc00 | r6,
// all others S | 0xc12.
// In: r4 = kernel address, r6 = family flags. Out: r3 = directory. Clobbers: r0-r2, r9, r10, flags.
LOCAL_FUNC build_flat_section_map
        sub     r3, r4, #PGDIR_SIZE
        bic     r3, r3, #0x3f00
        bic     r3, r3, #0x00ff
        mov     r9, r3, lsr #18
        mov     r9, r9, lsl #18             @ window start
        adds    r10, r9, #CACHE_WINDOW      @ window end ...
        mvncs   r10, #0                     @ ... up to the top when it wraps
        mov     r2, r3
        mov     r1, #0                      @ S: section base
1:      orr     r0, r1, #SECT_AP_FULL
        cmp     r1, r9
        cmphs   r10, r1                     @ hi: window start <= S < window end
        orrhi   r0, r0, r6
        orrls   r0, r0, #(SECT_UNCACHED & 0xff)
        str     r0, [r2], #4
        adds    r1, r1, #(1 << SECTION_SHIFT)
        bne     1b                          @ until S wraps past 4 GiB
        adr     r1, build_flat_section_map
        mov     r1, r1, lsr #SECTION_SHIFT  @ p: section of the running code
        orr     r0, r6, #SECT_AP_FULL
        orr     r0, r0, r1, lsl #SECTION_SHIFT
        str     r0, [r3, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, #4096                   @ no entry past the directory
        addlo   r0, r0, #(1 << SECTION_SHIFT)
        strlo   r0, [r3, r1, lsl #2]
        mov     pc, lr
ENDFUNC build_flat_section_map

// mmu_enable_common: TTB = r3, all domains manager, control register = r0 |
// M, C, W; returns once the write has been read back.
// In: r0 = control value, r3 = directory. Out: MMU and caches on. Clobbers: r0, r1.
LOCAL_FUNC mmu_enable_common
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     CP15_TTBR0(r3)
        mvn     r1, #0
        mcr     CP15_DACR(r1)
        .balign 32                          @ the switch in one 32-byte block
        mcr     CP15_SCTLR(r0)
        mrc     CP15_SCTLR(r0)
        sub     pc, lr, r0, lsr #32         @ return waits for the read-back
ENDFUNC mmu_enable_common

// ---------------------------------------------------------------------------
        .section .text.startup.cpu, "ax", %progbits

// cpu_table_dispatch: enters the slot at offset r3 of the first row whose
// ((MIDR ^ id) & mask) is 0; r0 and r11 reach the method unchanged (the
// clean methods' range).
// In: r3 = method offset, lr = the front routine's caller. Out: in the method, r9 = MIDR, r2 = the row's mask, r12 = the row. Clobbers: r1, r2, r9, r12, flags.
FUNC cpu_table_dispatch
        mrc     CP15_MIDR(r9)
        adr     r12, cpu_type_table
1:      ldr     r1, [r12, #CPU_ROW_ID]
        ldr     r2, [r12, #CPU_ROW_MASK]
        eor     r1, r1, r9
        tst     r1, r2
        addeq   pc, r12, r3
        add     r12, r12, #CPU_ROW_SIZE
        b       1b
ENDFUNC cpu_table_dispatch

#define CPU_ROW(id, mask, on, off, clean) \
        .word id, mask; on; off; clean
#define NONE mov pc, lr

        .balign 4
OBJECT cpu_type_table
        // ARM, before ARM7
        CPU_ROW(0x41000000, 0xff00f000, NONE, NONE, NONE)
        // early ARM7
        CPU_ROW(0x41007000, 0xfff8fe00, NONE, NONE, NONE)
        // ARM720T
        CPU_ROW(0x41807200, 0xffffff00, b mmu4_cache_enable, b mmu4_cache_disable, NONE)
        // ARM740T
        CPU_ROW(0x41007400, 0xff00ff00, b mpu3_cache_enable, b mpu3_cache_disable, b mpu3_cache_clean)
        // ARM940T, ARM946E-S
        CPU_ROW(0x41009400, 0xff00ff00, b mpu4_cache_enable, b mpu4_cache_disable, b mpu4_cache_clean)
        // ARM926EJ-S
        CPU_ROW(0x41069260, 0xff0ffff0, b mmu4_cache_enable, b mmu4_cache_disable, b v5tej_cache_clean)
        // other ARM7-style IDs
        CPU_ROW(0x00007000, 0x0000f000, NONE, NONE, NONE)
        // SA-110
        CPU_ROW(0x4401a100, 0xffffffe0, b mmu4_cache_enable, b mmu4_cache_disable, b mmu4_cache_clean)
        // SA-1100
        CPU_ROW(0x6901b110, 0xfffffff0, b mmu4_cache_enable, b mmu4_cache_disable, b mmu4_cache_clean)
        // Marvell, variant 0, parts 0x690..0x69f
        CPU_ROW(0x56056900, 0xffffff00, b mmu4_cache_enable, b mmu4_cache_disable, b mmu4_cache_clean)
        // Marvell, variant 1, parts 0x800..0x8ff
        CPU_ROW(0x56158000, 0xfffff000, b mmu4_cache_enable, b mmu4_cache_disable, b v5tej_cache_clean)
        // Marvell, other ARMv5TE
        CPU_ROW(0x56050000, 0xff0f0000, b mmu4_cache_enable, b mmu4_cache_disable, b v5tej_cache_clean)
        // FA526
        CPU_ROW(0x66015261, 0xff01fff1, b fa526_cache_enable, b mmu4_cache_disable, b fa526_cache_clean)
        // ARMv4T
        CPU_ROW(0x00020000, 0x000f0000, b mmu4_cache_enable, b mmu4_cache_disable, b mmu4_cache_clean)
        // ARMv5TE
        CPU_ROW(0x00050000, 0x000f0000, b mmu4_cache_enable, b mmu4_cache_disable, b mmu4_cache_clean)
        // ARMv5TEJ
        CPU_ROW(0x00060000, 0x000f0000, b mmu4_cache_enable, b mmu4_cache_disable, b v5tej_cache_clean)
        // ARM11 (ARMv6)
        CPU_ROW(0x0007b000, 0x000ff000, b mmu6_cache_enable, b mmu4_cache_disable, b mmu6_cache_clean)
        // CPUID scheme: ARMv7 and later, ARMv6 cores that use it
        CPU_ROW(0x000f0000, 0x000f0000, b mmu7_cache_enable, b mmu7_cache_disable, b mmu7_cache_clean)
        // every other processor: nothing
        CPU_ROW(0x00000000, 0x00000000, NONE, NONE, NONE)
ENDOBJECT cpu_type_table

// cache_disable_for_cpu: MMU (or protection unit) and data cache off before
// the kernel is entered.
// In: -. Out: MMU and data cache off. Clobbers: r0-r3, r9, r12, flags.
FUNC cache_disable_for_cpu
        mov     r3, #CPU_METHOD_OFF
        b       cpu_table_dispatch
ENDFUNC cache_disable_for_cpu

// mmu4_cache_disable: MMU, D-cache and write buffer off, caches and TLB
// invalidated.
// In: -. Out: MMU and caches off. Clobbers: r0.
LOCAL_FUNC mmu4_cache_disable
        mrc     CP15_SCTLR(r0)
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     CP15_SCTLR(r0)
        mov     r0, #0
        mcr     CP15_CACHES_INV(r0)
        mcr     CP15_TLBIALL(r0)
        mov     pc, lr
ENDFUNC mmu4_cache_disable

// mmu7_cache_disable: MMU and D-cache off, TLB and branch predictor
// invalidated, then barriers.
// In: -. Out: MMU and data cache off. Clobbers: r0.
LOCAL_FUNC mmu7_cache_disable
        mrc     CP15_SCTLR(r0)
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        mcr     CP15_SCTLR(r0)
        mov     r0, #0
        mcr     CP15_TLBIALL(r0)
        mcr     CP15_BPIALL(r0)
        mcr     CP15_DSB(r0)
        mcr     CP15_ISB(r0)
        mov     pc, lr
ENDFUNC mmu7_cache_disable

// mpu4_cache_disable: protection unit, D-cache and write buffer off, caches
// invalidated.
// In: -. Out: protection unit and data cache off. Clobbers: r0.
LOCAL_FUNC mpu4_cache_disable
        mrc     CP15_SCTLR(r0)
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     CP15_SCTLR(r0)
        mov     r0, #0
        mcr     CP15_DSB(r0)
        mcr     CP15_DCACHE_INV(r0)
        mcr     CP15_ICIALLU(r0)
        mov     pc, lr
ENDFUNC mpu4_cache_disable

// mpu3_cache_disable: protection unit, cache and write buffer off, cache
// invalidated.
// In: -. Out: protection unit and cache off. Clobbers: r0.
LOCAL_FUNC mpu3_cache_disable
        mrc     CP15_SCTLR(r0)
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     CP15_SCTLR(r0)
        mov     r0, #0
        mcr     CP15_IDCACHE_INV(r0)
        mov     pc, lr
ENDFUNC mpu3_cache_disable

// cache_clean_for_cpu: dirty data written back over [r0, r1) (most methods:
// the whole cache) and the instruction side made coherent.
// In: r0 = start, r1 = end (exclusive), r4 bit 0 = mark. Out: r11 = end. Clobbers: r0-r3, r9-r12, flags.
FUNC cache_clean_for_cpu
        mov     r11, r1
        mov     r3, #CPU_METHOD_CLEAN
        b       cpu_table_dispatch
ENDFUNC cache_clean_for_cpu

// mmu4_cache_clean: evicts the data cache by reading a cache-sized block of
// its own code, then invalidates both caches and drains the write buffer.
// In: r4 bit 0 = mark, r9 = MIDR. Out: -. Clobbers: r1-r3, r12, flags.
LOCAL_FUNC mmu4_cache_clean
        tst     r4, #CACHE_OFF_MARK
        movne   pc, lr
        mrc     CP15_CTR(r3)
        teq     r3, r9                      @ no cache type register
        moveq   r1, #0x10000                @ 64 KiB
        moveq   r2, #32                     @ 32-byte lines
        beq     1f
        mov     r1, r3, lsr #18
        and     r1, r1, #7
        mov     r2, #1024
        mov     r1, r2, lsl r1              @ size = 1024 << CTR[20:18]
        tst     r3, #(1 << 14)
        addne   r1, r1, r1, lsr #1          @ M bit: 1.5 times
        mov     r3, r3, lsr #12
        and     r3, r3, #3
        mov     r2, #8
        mov     r2, r2, lsl r3              @ line = 8 << CTR[13:12]
1:      adr     r12, mmu4_cache_clean
        bic     r12, r12, #0x3f
        add     r1, r1, r12
2:      ldr     r3, [r12], r2
        cmp     r12, r1
        blo     2b
        mov     r1, #0
        mcr     CP15_ICIALLU(r1)
        mcr     CP15_DCACHE_INV(r1)
        mcr     CP15_DSB(r1)
        mov     pc, lr
ENDFUNC mmu4_cache_clean

// v5tej_cache_clean: test, clean and invalidate until clean, then I-cache
// invalidated and write buffer drained.
// In: r4 bit 0 = mark. Out: -. Clobbers: r1, flags.
LOCAL_FUNC v5tej_cache_clean
        tst     r4, #CACHE_OFF_MARK
        movne   pc, lr
1:      mrc     CP15_DC_TCI(APSR_nzcv)
        bne     1b
        mov     r1, #0
        mcr     CP15_ICIALLU(r1)
        mcr     CP15_DSB(r1)
        mov     pc, lr
ENDFUNC v5tej_cache_clean

// fa526_cache_clean: whole D-cache cleaned and invalidated, I-cache
// invalidated, write buffer drained.
// In: r4 bit 0 = mark. Out: -. Clobbers: r1, flags.
LOCAL_FUNC fa526_cache_clean
        tst     r4, #CACHE_OFF_MARK
        movne   pc, lr
        mov     r1, #0
        mcr     CP15_DCCIALL(r1)
        mcr     CP15_ICIALLU(r1)
        mcr     CP15_DSB(r1)
        mov     pc, lr
ENDFUNC fa526_cache_clean

// mmu6_cache_clean: ARM11 whole-cache clean; with the mark set only the
// instruction cache and the barrier.
// In: r4 bit 0 = mark. Out: -. Clobbers: r1, flags.
LOCAL_FUNC mmu6_cache_clean
        mov     r1, #0
        tst     r4, #CACHE_OFF_MARK
        mcreq   CP15_DCCIALL(r1)
        mcr     CP15_ICIALLU(r1)
        mcreq   CP15_UCCIALL(r1)
        mcr     CP15_DSB(r1)
        mov     pc, lr
ENDFUNC mmu6_cache_clean

// mmu7_cache_clean: whole D-cache when the core has whole-cache operations,
// else line by line over [r0, r11); then I-cache invalidated between
// barriers. With the mark set only the last part.
// In: r0 = start, r11 = end (exclusive), r4 bit 0 = mark. Out: -. Clobbers: r0-r3, flags.
LOCAL_FUNC mmu7_cache_clean
        mrc     CP15_SCTLR(r2)
        tst     r2, #SCTLR_CP15BEN
        orreq   r2, r2, #SCTLR_CP15BEN
        mcreq   CP15_SCTLR(r2)
        mcreq   CP15_ISB(r2)
        tst     r4, #CACHE_OFF_MARK
        bne     3f
        mrc     CP15_ID_MMFR1(r3)
        tst     r3, #(0xf << 16)
        movne   r1, #0
        mcrne   CP15_DCCIALL(r1)
        bne     3f
        cmp     r11, r0                     @ empty range
        beq     3f
        sub     r1, r11, #1                 @ last byte (end 0: the top)
        cmp     r1, r0                      @ end below start: nothing
        blo     3f
        mrc     CP15_CTR(r3)
        mov     r3, r3, lsr #16
        and     r3, r3, #0xf
        mov     r2, #4
        mov     r2, r2, lsl r3              @ DminLine bytes
        sub     r3, r2, #1
        bic     r0, r0, r3                  @ first line
        bic     r1, r1, r3                  @ last line
2:      mcr     CP15_DCCIMVAC(r0)
        teq     r0, r1
        add     r0, r0, r2
        bne     2b
3:      mov     r1, #0
        mcr     CP15_DSB(r1)
        mcr     CP15_ICIALLU(r1)
        mcr     CP15_DSB(r1)
        mcr     CP15_ISB(r1)
        mov     pc, lr
ENDFUNC mmu7_cache_clean

// mpu4_cache_clean: every data-cache entry cleaned and invalidated by index
// (segments 7..0, entries 63..0), I-cache invalidated, write buffer drained.
// In: r4 bit 0 = mark. Out: -. Clobbers: r1-r3, flags.
LOCAL_FUNC mpu4_cache_clean
        tst     r4, #CACHE_OFF_MARK
        movne   pc, lr
        mov     r1, #(7 << 5)               @ segment
1:      mov     r2, #(63 << 26)             @ index
2:      orr     r3, r2, r1
        mcr     CP15_DCCISW_IDX(r3)
        subs    r2, r2, #(1 << 26)
        bcs     2b
        subs    r1, r1, #(1 << 5)
        bcs     1b
        mov     r1, #0
        mcr     CP15_ICIALLU(r1)
        mcr     CP15_DSB(r1)
        mov     pc, lr
ENDFUNC mpu4_cache_clean

// mpu3_cache_clean: the unified cache invalidated (ARM740T: write-through).
// In: r4 bit 0 = mark. Out: -. Clobbers: r1, flags.
LOCAL_FUNC mpu3_cache_clean
        tst     r4, #CACHE_OFF_MARK
        movne   pc, lr
        mov     r1, #0
        mcr     CP15_IDCACHE_INV(r1)
        mov     pc, lr
ENDFUNC mpu3_cache_clean
