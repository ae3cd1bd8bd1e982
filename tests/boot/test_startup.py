#!/usr/bin/env python3
"""The start-up paths of the built image in the A32 interpreter (a32sim):
boot_entry in each entry mode up to the cache decision, the cache-deferral
window's bounds, uefi_handover_entry in the four firmware states up to the
decompression, and check_placement's self-move, recording which ranges
reach the clean routine and in which mode and state.

Usage: test_startup.py IMAGE ELF (see cpu_code.py).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpu_code  # noqa: E402
from cpu_code import (  # noqa: E402
    IMAGE, MMFR1_WHOLE, MMFR_VMSA, RET, SCTLR_V7, SYMS, branch_target,
    skip_unless_whole_image, word)
from a32sim import CP15, Machine, MODE_HYP, MODE_SVC  # noqa: E402


class BootEntry(unittest.TestCase):
    """boot_entry of the built image from the first instruction to the cache
    decision, in each entry mode: the HYP stub set up first, r1 and r2 kept
    as machine number and boot data, the debug monitor asked for SVC mode
    from User mode, SVC with IRQ and FIQ masked (and A on leaving HYP), the
    entry CPSR as the boot-mode record, and the device-tree call with the
    128 MiB guess on the start-up stack."""

    BASE = 0x44000000

    def enter(self, cpsr):
        base = self.BASE
        m = Machine(IMAGE, base, CP15({"c0,c0,0": 0x410fc0f1}), mode=cpsr & 0x1f)
        m.set_cpsr(cpsr)
        for i in range(13):
            m.r[i] = 0x5eed0000 + i * 0x111
        m.r[1], m.r[2] = 0x12345, 0x47000000
        seen = {}

        def monitor(mm, number):
            if number == 0x123456 and mm.r[0] == 0x17:
                mm.set_cpsr(mm.cpsr() & ~0x1f | MODE_SVC)

        def pick(mm):
            seen["pick"] = (mm.r[0], mm.r[1], mm.r[13], mm.cpsr())
            mm.r[0] = 0x40000000
            mm.r[15] = mm.r[14]

        def skip(mm):
            mm.r[15] = mm.r[14]
        m.svc_handler = monitor
        m.hooks[base + SYMS["dt_pick_memory_start"]] = pick
        m.hooks[base + SYMS["fix_stack_guard_slot"]] = skip
        end = m.run(base + SYMS["boot_entry"], {base + SYMS["cache_enable_for_cpu"], base + SYMS["check_placement"]},
                    limit=200)
        self.assertEqual(end, base + SYMS["cache_enable_for_cpu"])    # kernel below the image: caches on now
        return m, seen

    def test_entry_modes(self):
        skip_unless_whole_image(self)
        base = self.BASE
        for cpsr in (0x600001d3, 0x00000013, 0x000001da, 0x0000001a, 0x00000010, 0x00000110, 0x000000d1,
                     0x00000012, 0x00000117, 0x0000011b, 0x0000001f):
            with self.subTest(cpsr=hex(cpsr)):
                m, seen = self.enter(cpsr)
                mode = cpsr & 0x1f
                a_bit = 0x100 if mode == MODE_HYP else cpsr & 0x100
                self.assertEqual(m.mode, MODE_SVC)
                self.assertEqual(m.cpsr() & 0x1ff, MODE_SVC | 0xc0 | a_bit)
                self.assertEqual(m.spsr[MODE_SVC], cpsr)
                self.assertEqual((m.r[4], m.r[7], m.r[8]), (0x40008000, 0x12345, 0x47000000))
                guess, tree, sp, cpsr_at_call = seen["pick"]
                self.assertEqual((guess, tree, sp), (0x40000000, 0x47000000, base + SYMS["__stack_top"]))
                self.assertEqual(cpsr_at_call & 0xdf, MODE_SVC | 0xc0)
                svcs = [e for e in m.events if e[0] == "svc"]
                self.assertEqual(svcs, [("svc", 0x123456, 0x17, 0x10)] if mode == 0x10 else [])
                hyp_writes = [n for k, n, _ in m.cp.log if k == "mcr" and n.startswith("4:")]
                if mode == MODE_HYP:
                    self.assertEqual(hyp_writes[0], "4:c12,c0,0")
                    self.assertEqual(m.cp.values["4:c12,c0,0"], base + SYMS["hyp_trap_table"])
                    self.assertEqual(m.events, [("eret",)])
                else:
                    self.assertEqual(hyp_writes, [])


class DeferralWindow(unittest.TestCase):
    """The boot-loader road's choice between turning the caches on at once and
    deferring them with the cache-off mark, run from the built image: the
    kernel address strictly between the program-counter value of the test and
    the end of bss + 16 KiB + 1 MiB - 8 defers, both bounds included do not."""

    MARGIN = 0x4000 + 0x100000 - 8

    def decide(self, base, r4):
        start = SYMS["cache_window_add"] - 12           # ldr r0, =link word; add r0, pc, r0; ldr r0, [r0, #28]
        self.assertEqual(word(start) & 0xfffff000, 0xe59f0000, "window code changed shape")
        m = Machine(IMAGE, base, CP15({}), mode=MODE_SVC)
        m.r[4] = r4
        enable, defer = base + SYMS["cache_enable_for_cpu"], base + SYMS["check_placement"]
        end = m.run(base + start, {enable, defer}, limit=50)
        self.assertEqual(m.cp.log, [])
        return end == defer, m.r[4]

    def test_bounds(self):
        skip_unless_whole_image(self)
        for base in (0x00000000, 0x40010000, 0x8ff00020):
            low = base + SYMS["cache_window_add"] + 4 + 8     # pc read by the instruction after the add
            high = base + SYMS["__bss_end"] + self.MARGIN
            cases = [(low - 0x8000, False), (low, False), (low + 4, True), ((low + high) // 2 & ~1, True),
                     (high - 2, True), (high, False), (high + 0x8000, False)]
            for r4, deferred in cases:
                with self.subTest(base=hex(base), r4=hex(r4)):
                    got, r4_after = self.decide(base, r4)
                    self.assertEqual(got, deferred)
                    self.assertEqual(r4_after, r4 | 1 if deferred else r4)


class UefiHandover(unittest.TestCase):
    """uefi_handover_entry of the built image up to prepare_and_unpack, then
    the common middle's mark test up to the decompression: which ranges it
    cleans (QEMU would not notice a wrong one), the mark, the boot-mode
    record and the registers it hands on, in the four firmware states."""

    BASE = 0x44000000
    KERNEL, TREE, SIZE = 0x40208000, 0x47000000, 0x1234

    def run_entry(self, mode, mmu_on, clidr=0, ccsidr=None, hooks=None):
        base = self.BASE
        v = {"c0,c0,0": 0x410fc075, "c0,c1,4": MMFR_VMSA, "c0,c1,5": MMFR1_WHOLE,
             "c1,c0,0": SCTLR_V7 | (0x1005 if mmu_on and mode != MODE_HYP else 0),
             "4:c1,c0,0": (0x40001005 if mmu_on else 0x30c50830) if mode == MODE_HYP else 0,
             "1:c0,c0,1": clidr}

        def geometry(cp, name):
            # CCSIDR describes the cache that CSSELR selects
            if name == "1:c0,c0,0":
                return (ccsidr or {}).get(cp.values.get("2:c0,c0,0", 0), 0)
            return None
        m = Machine(IMAGE, base, CP15(v, on_read=geometry), mode=mode)
        m.cpsr_rest = 0x100 if mode == MODE_HYP else 0      # firmware masks: A only, or none
        for i in range(13):
            m.r[i] = 0x5eed0000 + i * 0x111
        m.r[0], m.r[1], m.r[2] = self.KERNEL, self.TREE, self.SIZE
        m.r[14] = RET
        cleans = []

        def clean(mm):
            cleans.append((mm.r[0], mm.r[1], mm.r[4], mm.mode))
        m.hooks[base + SYMS["cache_clean_for_cpu"]] = clean
        m.hooks.update(hooks or {})
        end = m.run(base + SYMS["uefi_handover_entry"], {base + SYMS["prepare_and_unpack"], RET})
        self.assertEqual(end, base + SYMS["prepare_and_unpack"])
        return m, cleans

    def stretch_end(self):
        # the word after the entry's last instruction, its branch into the
        # common middle
        a = SYMS["uefi_handover_entry"]
        while branch_target(a, word(a)) != SYMS["prepare_and_unpack"]:
            a += 4
        return self.BASE + a + 4

    def check(self, mode, mmu_on, mark, record_mode, end_mode):
        skip_unless_whole_image(self)
        m, cleans = self.run_entry(mode, mmu_on)
        base = self.BASE
        self.assertEqual(cleans, [(base + SYMS["cpu_table_dispatch"], self.stretch_end(), self.KERNEL, mode),
                                  (self.TREE, self.TREE + self.SIZE, self.KERNEL | mark, end_mode)])
        self.assertEqual(m.mode, end_mode)
        self.assertEqual((m.r[4], m.r[7], m.r[8], m.r[13]),
                         (self.KERNEL | mark, 0xffffffff, self.TREE, base + SYMS["__stack_top"]))
        self.assertEqual(m.read_spsr() & 0x1f, record_mode)
        return m

    def test_svc_mmu_off_sets_mark(self):
        m = self.check(MODE_SVC, False, 1, MODE_SVC, MODE_SVC)
        self.assertEqual(m.read_spsr(), 0x00000013)           # the CPSR at the entry
        self.assertEqual(m.cpsr_rest, 0)                       # masks as the firmware left them

    def test_svc_mmu_on_keeps_mark_clear(self):
        self.check(MODE_SVC, True, 0, MODE_SVC, MODE_SVC)

    def test_hyp_mmu_off_drops_to_svc(self):
        m = self.check(MODE_HYP, False, 1, MODE_HYP, MODE_SVC)
        self.assertEqual(m.read_spsr(), MODE_HYP)              # the HYP mode value alone
        self.assertEqual(m.cpsr_rest & 0x1c0, 0x1c0)          # I, F and A masked
        self.assertEqual(m.cp.values["4:c1,c0,0"], 0)          # hyp_mode_init ran
        self.assertEqual(m.cp.values["4:c12,c0,0"], self.BASE + SYMS["hyp_trap_table"])

    def test_hyp_mmu_on_stays_in_hyp(self):
        m = self.check(MODE_HYP, True, 0, MODE_HYP, MODE_HYP)
        self.assertEqual(m.spsr_hyp, 0x0000011a)
        self.assertEqual(m.cp.values["4:c1,c0,0"], 0x00001005)     # TE cleared, M, C, I kept
        self.assertEqual(m.cp.values["4:c12,c0,0"], self.BASE + SYMS["hyp_handover_vectors"])
        writes = [n for k, n, _ in m.cp.log if k == "mcr" and n.startswith("4:")]
        self.assertEqual(writes, ["4:c1,c0,0", "4:c12,c0,0"])      # no other HYP register

    @staticmethod
    def ccsidr(line, ways, sets):
        return (sets - 1) << 13 | (ways - 1) << 3 | (line.bit_length() - 5)

    @staticmethod
    def set_way_words(level, line, ways, sets):
        # The ARMv7 set/way operand: way in the top bits, set above the line
        # offset, level << 1 at the bottom; ways and sets counted down.
        way_shift = 32 - (ways - 1).bit_length()
        set_shift = line.bit_length() - 1
        return [((w << way_shift) & 0xffffffff) | s << set_shift | level << 1
                for w in range(ways - 1, -1, -1) for s in range(sets - 1, -1, -1)]

    def test_whole_data_cache_cleaned_to_coherency_with_the_mmu_on(self):
        # With the firmware's MMU on, the tables, the map and the RAM disk
        # were written through the data cache: after the tree's clean every
        # data and unified level below the level of coherency is cleaned and
        # invalidated by set and way, in this exact order.
        skip_unless_whole_image(self)
        DC, ICACHE, SEPARATE, UNIFIED = 2, 1, 3, 4
        # Real registers carry more than the walk reads: CLIDR its levels of
        # unification (LoUU bits 29:27, LoUIS bits 23:21), CCSIDR the write-
        # through, write-back, read- and write-allocate bits 31:28 above the
        # set count. Rows with those set show that each field is masked.
        LOUU1_LOUIS1 = 1 << 27 | 1 << 21
        WT_WB_RA_WA = 0xf
        cases = [
            # name, level types (level 1 first), level of coherency, {level: (line, ways, sets)},
            # (further CLIDR bits, CCSIDR bits 31:28)
            ("L1 split, L2 unified", [SEPARATE, UNIFIED], 2, {0: (64, 2, 4), 1: (32, 3, 2)}, (0, 0)),
            ("instructions only at L1, direct-mapped L2", [ICACHE, UNIFIED], 2, {1: (16, 1, 3)}, (0, 0)),
            ("level of coherency below the L2", [DC, UNIFIED], 1, {0: (128, 4, 2), 1: (64, 8, 8)}, (0, 0)),
            ("no level to clean", [SEPARATE], 0, {0: (64, 2, 4)}, (0, 0)),
            ("L1 of 256 sets, five-way L2, all other fields set", [SEPARATE, UNIFIED], 2,
             {0: (64, 2, 256), 1: (64, 5, 4)}, (LOUU1_LOUIS1, WT_WB_RA_WA)),
        ]
        base = self.BASE
        first_operand = {}
        for name, types, loc, geo, (clidr_more, attributes) in cases:
            for mode in (MODE_SVC, MODE_HYP):
                with self.subTest(name, mode=hex(mode)):
                    clidr = clidr_more | loc << 24 | sum(t << 3 * i for i, t in enumerate(types))
                    ccsidr = {lvl << 1: attributes << 28 | self.ccsidr(*g) for lvl, g in geo.items()}
                    entered = []
                    walk = {base + SYMS["dcache_clean_to_coherency"]: lambda mm: entered.append(len(mm.cp.ops()))}
                    m, cleans = self.run_entry(mode, True, clidr, ccsidr, walk)
                    self.assertEqual(len(cleans), 2)
                    self.assertEqual(len(entered), 1)
                    ops = m.cp.ops()[entered[0]:]
                    want = [("c7,c10,4", 0)]
                    for lvl, t in enumerate(types[:loc]):
                        if t >= DC:
                            want += [("2:c0,c0,0", lvl << 1), ("c7,c5,4", lvl << 1)]
                            want += [("c7,c14,2", w) for w in self.set_way_words(lvl, *geo[lvl])]
                    want += [("2:c0,c0,0", 0), ("c7,c10,4", 0), ("c7,c5,4", 0)]
                    self.assertEqual(ops, want)
                    self.assertEqual(m.cp.values["2:c0,c0,0"], 0)
                    first_operand[name] = ops[3][1] if len(ops) > 3 else None
        # the operand of one line, written out: level 1, way 1 of two (bit
        # 31), set 255 of 64-byte lines (bits 13:6), as the register reads
        # 0x0a200023 and 0xf01fe00a give it
        self.assertEqual(first_operand.get("L1 of 256 sets, five-way L2, all other fields set"), 0x80003fc0)
        # the operand of one line, written out: level 2 (CSSELR 2), way 2 of
        # three (bits 31:30), set 1 of 32-byte lines (bit 5)
        self.assertIn(0x80000022, self.set_way_words(1, 32, 3, 2))

    def test_no_set_way_work_with_the_mmu_off(self):
        # MMU off (the mark set): the data cache is not in use, so nothing is
        # cleaned by set and way; the tree's clean skips its data-cache work.
        skip_unless_whole_image(self)
        for mode in (MODE_SVC, MODE_HYP):
            with self.subTest(mode=hex(mode)):
                m, _ = self.run_entry(mode, False, 0x02000023, {0: self.ccsidr(64, 2, 4), 2: self.ccsidr(64, 8, 8)})
                names = [n for n, _ in m.cp.ops()]
                self.assertNotIn("c7,c14,2", names)
                self.assertNotIn("2:c0,c0,0", names)

    def test_mark_turns_caches_on_before_decompression(self):
        # From prepare_and_unpack (bss cleared, the guard-slot helper skipped)
        # to the decompression call: with the mark, the mark is cleared and
        # the caches are turned on first; without it, straight on.
        skip_unless_whole_image(self)
        base = self.BASE
        for mark in (1, 0):
            with self.subTest(mark=mark):
                m = Machine(IMAGE, base, CP15({}), mode=MODE_SVC)
                m.r[4], m.r[7], m.r[13] = self.KERNEL | mark, 0xffffffff, base + SYMS["__stack_top"]
                m.r[14] = RET

                def skip(mm):
                    mm.r[15] = mm.r[14]
                m.hooks[base + SYMS["fix_stack_guard_slot"]] = skip
                stops = {base + SYMS["cache_enable_for_cpu"], base + SYMS["unpack_kernel_image"], RET}
                end = m.run(base + SYMS["prepare_and_unpack"], stops, limit=200000)
                bss = range(base + SYMS["__bss_start"], base + SYMS["__bss_end"], 4)
                self.assertEqual([a for a in bss if m.mem.get(a) != 0], [])
                self.assertEqual(m.r[4], self.KERNEL)
                if mark:
                    self.assertEqual(end, base + SYMS["cache_enable_for_cpu"])
                    m.r[15] = m.r[14]                          # as if it returned
                    end = m.run(m.r[14], stops - {base + SYMS["cache_enable_for_cpu"]}, limit=1000)
                self.assertEqual(end, base + SYMS["unpack_kernel_image"])
                self.assertEqual(m.r[:4], [self.KERNEL, m.r[13], m.r[13] + 0x10000, 0xffffffff])


class SelfMove(unittest.TestCase):
    """check_placement of the built image making its move, run in the
    interpreter: in HYP boot mode the HYP vector base goes to the copy's
    hyp_trap_table before anything is copied; the copy holds the image from
    check_placement (rounded down to 32) to the end of the initialised data;
    the clean covers the copy up to its own stack top with the mark as it
    was; the branch goes into the copy. QEMU sees none of the clean."""

    BASE = 0x40010000
    KERNEL = 0x40008000

    def move(self, record_mode, mark):
        base = self.BASE
        m = Machine(IMAGE, base, CP15({"4:c12,c0,0": base + SYMS["hyp_trap_table"]}), mode=MODE_SVC)
        m.spsr[MODE_SVC] = 0x600001c0 | record_mode
        m.r[4] = self.KERNEL | mark
        m.r[14] = RET
        seen = {"hvbar_calls": [], "cleans": []}

        def vector_base(mm):
            seen["hvbar_calls"].append((mm.r[0], len(mm.stores)))

        def clean(mm):
            seen["cleans"].append((mm.r[0], mm.r[1], mm.r[4], mm.r[6]))
            mm.r[15] = mm.r[14]              # the cache routines are checked on their own
        m.hooks[base + SYMS["hyp_call_set_vector_base"]] = vector_base
        m.hooks[base + SYMS["cache_clean_for_cpu"]] = clean
        size = int.from_bytes(IMAGE[SYMS["unpacked_size_word"]:SYMS["unpacked_size_word"] + 4], "little")
        dest = (self.KERNEL + size + 0x900) & ~0xff
        src = (base + SYMS["check_placement"]) & ~31
        into_copy = base + SYMS["check_placement"] - src + dest
        end = m.run(base + SYMS["check_placement"], {into_copy, base + SYMS["prepare_and_unpack"], RET},
                    limit=2000000)
        self.assertEqual(end, into_copy)
        length = (base + SYMS["__data_file_end"] - src + 31) & ~31
        return m, seen, dest, src, length

    def test_move_in_hyp_and_svc_boot_modes(self):
        skip_unless_whole_image(self)
        base = self.BASE
        for record_mode, mark in ((MODE_HYP, 0), (MODE_HYP, 1), (MODE_SVC, 0), (0x10, 1)):
            with self.subTest(mode=hex(record_mode), mark=mark):
                m, seen, dest, src, length = self.move(record_mode, mark)
                if record_mode == MODE_HYP:
                    # once, before the first store, to where the table will be
                    self.assertEqual(seen["hvbar_calls"], [(SYMS["hyp_trap_table"] + base - src + dest, 0)])
                    self.assertEqual(m.cp.values["4:c12,c0,0"], base + SYMS["hyp_trap_table"] - src + dest)
                    self.assertEqual(m.events, [("hvc", MODE_SVC), ("eret",)])
                else:
                    self.assertEqual(seen["hvbar_calls"], [])
                    self.assertEqual(m.events, [])
                self.assertEqual(m.mode, MODE_SVC)
                stack_top = base + SYMS["__stack_top"]
                self.assertEqual(seen["cleans"], [(dest, stack_top - src + dest, self.KERNEL | mark, dest - src)])
                self.assertEqual(sorted(set(m.stores)), list(range(dest, dest + length, 4)))
                copy = b"".join(m.mem[a].to_bytes(4, "little") for a in range(dest, dest + length, 4))
                want = IMAGE[src - base:src - base + length]
                self.assertEqual(copy[:len(want)], want)
                self.assertEqual(m.r[4], self.KERNEL | mark)


if __name__ == "__main__":
    cpu_code.main(whole_image_only=True)
