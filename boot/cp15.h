// CP15 system-register accessors and bit constants for the start-up assembly.
// Each accessor expands to the coprocessor operands of one register or
// operation, for use as   mrc CP15_MIDR(r9)   or   mcr CP15_ICIALLU(r0).
// Operations that take no operand accept any register value.
#pragma once

// Identification
#define CP15_MIDR(rt)        p15, 0, rt, c0, c0, 0   // main ID
#define CP15_CTR(rt)         p15, 0, rt, c0, c0, 1   // cache type (reads as MIDR when absent)
#define CP15_MPIDR(rt)       p15, 0, rt, c0, c0, 5   // multiprocessor affinity
#define CP15_ID_PFR1(rt)     p15, 0, rt, c0, c1, 1   // processor feature 1
#define CP15_ID_MMFR0(rt)    p15, 0, rt, c0, c1, 4   // memory model feature 0 (VMSA field 3..0)
#define CP15_ID_MMFR1(rt)    p15, 0, rt, c0, c1, 5   // memory model feature 1 (L1 Harvard whole-cache ops 19..16)
#define CP15_CCSIDR(rt)      p15, 1, rt, c0, c0, 0   // geometry of the cache CSSELR selects (ARMv7)
#define CP15_CLIDR(rt)       p15, 1, rt, c0, c0, 1   // cache levels and the level of coherency (ARMv7)
#define CP15_CSSELR(rt)      p15, 2, rt, c0, c0, 0   // cache size selection: level << 1, bit 0 instruction (ARMv7)

// Control and translation
#define CP15_SCTLR(rt)       p15, 0, rt, c1, c0, 0   // system control
#define CP15_TTBR0(rt)       p15, 0, rt, c2, c0, 0   // translation table base 0
#define CP15_TTBCR(rt)       p15, 0, rt, c2, c0, 2   // translation table base control
#define CP15_DACR(rt)        p15, 0, rt, c3, c0, 0   // domain access control

// Protection unit (ARM740T, ARM940T, ARM946E-S)
#define CP15_PU_DCACHEABLE(rt) p15, 0, rt, c2, c0, 0 // data (or unified) cacheable bits
#define CP15_PU_ICACHEABLE(rt) p15, 0, rt, c2, c0, 1 // instruction cacheable bits
#define CP15_PU_BUFFERABLE(rt) p15, 0, rt, c3, c0, 0 // write-buffer bits
#define CP15_PU_DAP(rt)      p15, 0, rt, c5, c0, 0   // data (or unified) access permissions
#define CP15_PU_IAP(rt)      p15, 0, rt, c5, c0, 1   // instruction access permissions
#define CP15_PU_DREGION7(rt) p15, 0, rt, c6, c7, 0   // data (or unified) region 7
#define CP15_PU_IREGION7(rt) p15, 0, rt, c6, c7, 1   // instruction region 7

// Cache, write buffer, branch predictor and barrier operations
#define CP15_IDCACHE_INV(rt) p15, 0, rt, c7, c0, 0   // invalidate unified cache (ARM740T)
#define CP15_ICIALLU(rt)     p15, 0, rt, c7, c5, 0   // invalidate entire instruction cache
#define CP15_ISB(rt)         p15, 0, rt, c7, c5, 4   // instruction synchronization barrier
#define CP15_BPIALL(rt)      p15, 0, rt, c7, c5, 6   // invalidate branch predictor
#define CP15_DCACHE_INV(rt)  p15, 0, rt, c7, c6, 0   // invalidate entire data cache
#define CP15_CACHES_INV(rt)  p15, 0, rt, c7, c7, 0   // invalidate instruction and data caches
#define CP15_DSB(rt)         p15, 0, rt, c7, c10, 4  // drain write buffer / data synchronization barrier
#define CP15_DCCIALL(rt)     p15, 0, rt, c7, c14, 0  // clean and invalidate entire data cache
#define CP15_DCCIMVAC(rt)    p15, 0, rt, c7, c14, 1  // clean and invalidate data cache line by address
#define CP15_DCCISW_IDX(rt)  p15, 0, rt, c7, c14, 2  // clean and invalidate data cache entry by index (set/way on ARMv7)
#define CP15_DC_TCI(rt)      p15, 0, rt, c7, c14, 3  // test, clean and invalidate data cache (flags)
#define CP15_UCCIALL(rt)     p15, 0, rt, c7, c15, 0  // clean and invalidate entire unified cache
#define CP15_TLBIALL(rt)     p15, 0, rt, c8, c7, 0   // invalidate unified TLB

// HYP-mode registers (virtualization extensions)
#define CP15_VPIDR(rt)       p15, 4, rt, c0, c0, 0   // virtualization processor ID
#define CP15_VMPIDR(rt)      p15, 4, rt, c0, c0, 5   // virtualization multiprocessor ID
#define CP15_HSCTLR(rt)      p15, 4, rt, c1, c0, 0   // HYP system control
#define CP15_HCR(rt)         p15, 4, rt, c1, c1, 0   // hypervisor configuration
#define CP15_HDCR(rt)        p15, 4, rt, c1, c1, 1   // hypervisor debug configuration
#define CP15_HCPTR(rt)       p15, 4, rt, c1, c1, 2   // hypervisor coprocessor trap
#define CP15_HSTR(rt)        p15, 4, rt, c1, c1, 3   // hypervisor system trap
#define CP15_HVBAR(rt)       p15, 4, rt, c12, c0, 0  // HYP vector base
#define CP15_ICC_HSRE(rt)    p15, 4, rt, c12, c9, 5  // GIC system-register enable at HYP
#define CP15_ICH_HCR(rt)     p15, 4, rt, c12, c11, 0 // GIC virtual interface control

// SCTLR bits
#define SCTLR_M        (1 << 0)    // MMU or protection unit
#define SCTLR_A        (1 << 1)    // alignment check
#define SCTLR_C        (1 << 2)    // data (unified) cache
#define SCTLR_W        (1 << 3)    // write buffer (before ARMv7)
#define SCTLR_P        (1 << 4)    // 32-bit exception handlers; should be one on ARMv7
#define SCTLR_CP15BEN  (1 << 5)    // CP15 barrier operations enabled (ARMv7)
#define SCTLR_ITD      (1 << 7)
#define SCTLR_SED      (1 << 8)
#define SCTLR_I        (1 << 12)   // instruction cache
#define SCTLR_RR       (1 << 14)   // round-robin replacement
#define SCTLR_WXN      (1 << 19)
#define SCTLR_UWXN     (1 << 20)
#define SCTLR_U        (1 << 22)   // ARMv6 unaligned access model
#define SCTLR_TRE      (1 << 28)   // TEX remap

// HSCTLR bits (HYP mode's own system control)
#define HSCTLR_M       (1 << 0)    // HYP MMU
#define HSCTLR_C       (1 << 2)    // data (unified) cache in HYP mode
#define HSCTLR_TE      (1 << 30)   // HYP exceptions taken in Thumb state
