#!/usr/bin/env python3
"""The processor table and its cache/MMU methods, checked on the assembled
code: the table read from the linked object, each slot decoded, and every
method run in the A32 interpreter (a32sim), which records the CP15
operations in order, so the exact maintenance sequence of each method is
compared with the documented one. QEMU does not model caches, so a missing
clean would pass every boot; here it fails.

Usage: test_cpu_table.py BINARY SYMBOLS (see cpu_code.py).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpu_code  # noqa: E402
from cpu_code import (  # noqa: E402
    CTR_V7_64B, MMFR1_WHOLE, MMFR_VMSA, SCTLR_V5, SCTLR_V7, SYMS, branch_target, run,
    skip_unless_whole_image, word)
from a32sim import MODE_SVC  # noqa: E402


NONE_SLOT = 0xe1a0f00e         # mov pc, lr

# The table as documented: id, mask and the methods of its three slots.
ROWS = [
    (0x41000000, 0xff00f000, None, None, None),
    (0x41007000, 0xfff8fe00, None, None, None),
    (0x41807200, 0xffffff00, "mmu4_cache_enable", "mmu4_cache_disable", None),
    (0x41007400, 0xff00ff00, "mpu3_cache_enable", "mpu3_cache_disable", "mpu3_cache_clean"),
    (0x41009400, 0xff00ff00, "mpu4_cache_enable", "mpu4_cache_disable", "mpu4_cache_clean"),
    (0x41069260, 0xff0ffff0, "mmu4_cache_enable", "mmu4_cache_disable", "v5tej_cache_clean"),
    (0x00007000, 0x0000f000, None, None, None),
    (0x4401a100, 0xffffffe0, "mmu4_cache_enable", "mmu4_cache_disable", "mmu4_cache_clean"),
    (0x6901b110, 0xfffffff0, "mmu4_cache_enable", "mmu4_cache_disable", "mmu4_cache_clean"),
    (0x56056900, 0xffffff00, "mmu4_cache_enable", "mmu4_cache_disable", "mmu4_cache_clean"),
    (0x56158000, 0xfffff000, "mmu4_cache_enable", "mmu4_cache_disable", "v5tej_cache_clean"),
    (0x56050000, 0xff0f0000, "mmu4_cache_enable", "mmu4_cache_disable", "v5tej_cache_clean"),
    (0x66015261, 0xff01fff1, "fa526_cache_enable", "mmu4_cache_disable", "fa526_cache_clean"),
    (0x00020000, 0x000f0000, "mmu4_cache_enable", "mmu4_cache_disable", "mmu4_cache_clean"),
    (0x00050000, 0x000f0000, "mmu4_cache_enable", "mmu4_cache_disable", "mmu4_cache_clean"),
    (0x00060000, 0x000f0000, "mmu4_cache_enable", "mmu4_cache_disable", "v5tej_cache_clean"),
    (0x0007b000, 0x000ff000, "mmu6_cache_enable", "mmu4_cache_disable", "mmu6_cache_clean"),
    (0x000f0000, 0x000f0000, "mmu7_cache_enable", "mmu7_cache_disable", "mmu7_cache_clean"),
    (0x00000000, 0x00000000, None, None, None),
]

# Main IDs and the row (1-based) they must select.
EXAMPLE_MIDRS = [
    (0x41069265, 6), (0x41059461, 5), (0x4107b362, 17), (0x410fc075, 18), (0x410fb767, 18),
    (0x41049260, 19), (0x00000000, 19), (0x41807200, 3), (0x41007400, 4), (0x41009400, 5),
    (0x4401a100, 8), (0x4401a110, 8), (0x6901b119, 9), (0x56056931, 10), (0x56158000, 11),
    (0x56256000, 12), (0x66015261, 13), (0x41129200, 14), (0x41159000, 15), (0x41069000, 16),
    (0x410fc0f1, 18), (0x41560600, 1), (0x41007000, 2), (0x41807100, 7), (0x41017100, 2), (0x69052100, 15),
    (0x69054110, 15), (0x41069263, 6), (0x4107b764, 17), (0x410fc090, 18), (0x4106a260, 16),
]


def name_at(addr):
    for n, a in SYMS.items():
        if a == addr and not n.startswith("$"):
            return n
    return "0x%x" % addr


def table_rows():
    t = SYMS["cpu_type_table"]
    return [(word(t + 20 * i), word(t + 20 * i + 4), [word(t + 20 * i + 8 + 4 * k) for k in range(3)])
            for i in range(len(ROWS))]


PRESERVED = {"on": (4, 5, 7, 8, 13), "off": (4, 5, 6, 7, 8, 10, 11, 13), "clean": (4, 5, 6, 7, 8, 13)}
FRONT = {"on": "cache_enable_for_cpu", "off": "cache_disable_for_cpu", "clean": "cache_clean_for_cpu"}


def run_op(op, midr, r4=0x80008000, extra=None, regs=None, **kw):
    values = {"c0,c0,0": midr}
    values.update(extra or {})
    rg = {4: r4}
    rg.update(regs or {})
    return run(FRONT[op], values, rg, **kw)


# Expected CP15 operation sequences (name, value or None for any value).
def exp_mmu4_on(sctlr, dir_):
    return [("c7,c10,4", None), ("c8,c7,0", None), ("c2,c0,0", dir_), ("c3,c0,0", 0xffffffff),
            ("c1,c0,0", sctlr | 0x5030 | 0x0d), ("c8,c7,0", None)]


def exp_mmu6_on(sctlr, dir_):
    s1 = (sctlr & ~0x2) | (1 << 22)
    return [("c1,c0,0", s1)] + exp_mmu4_on(s1, dir_)


def exp_fa526_on(sctlr, dir_):
    return [("c7,c7,0", None), ("c7,c10,4", None), ("c8,c7,0", None), ("c2,c0,0", dir_),
            ("c3,c0,0", 0xffffffff), ("c1,c0,0", sctlr | 0x1000 | 0x0d), ("c8,c7,0", None)]


def exp_mmu7_on(sctlr, dir_, vmsa=True, ttbcr=0):
    out = []
    if not sctlr & 0x20:
        sctlr |= 0x20
        out += [("c1,c0,0", sctlr), ("c7,c5,4", None)]
    out.append(("c7,c10,4", None))
    control = (sctlr & ~((1 << 28) | 2)) | 0x4 | 0x8 | 0x10 | 0x20 | 0x1000 | 0x4000 | (1 << 22)
    if vmsa:
        control |= 1
        out += [("c8,c7,0", None), ("c2,c0,0", dir_), ("c3,c0,0", 0xfffffffd),
                ("c2,c0,2", ttbcr & ~(0x80000000 | 0x10 | 0x7))]
    out += [("c7,c5,4", None), ("c1,c0,0", control), ("c7,c5,4", None)]
    return out


def exp_mpu4_on(sctlr, _dir):
    return [("c6,c7,0", 0x3f), ("c6,c7,1", 0x3f), ("c2,c0,0", 0x80), ("c2,c0,1", 0x80), ("c3,c0,0", 0x80),
            ("c5,c0,1", 0xc000), ("c5,c0,0", 0xc000), ("c7,c10,4", None), ("c7,c5,0", None),
            ("c7,c6,0", None), ("c1,c0,0", sctlr | 0x102d), ("c7,c5,0", None), ("c7,c6,0", None)]


def exp_mpu3_on(sctlr, _dir):
    return [("c6,c7,0", 0x3f), ("c2,c0,0", 0x80), ("c3,c0,0", 0x80), ("c5,c0,0", 0xc000),
            ("c7,c0,0", None), ("c1,c0,0", sctlr | 0x0d), ("c7,c0,0", None)]


EXP_ON = {"mmu4_cache_enable": exp_mmu4_on, "mmu6_cache_enable": exp_mmu6_on,
          "fa526_cache_enable": exp_fa526_on, "mmu7_cache_enable": exp_mmu7_on,
          "mpu4_cache_enable": exp_mpu4_on, "mpu3_cache_enable": exp_mpu3_on}

EXP_OFF = {
    "mmu4_cache_disable": lambda s: [("c1,c0,0", s & ~0xd), ("c7,c7,0", None), ("c8,c7,0", None)],
    "mmu7_cache_disable": lambda s: [("c1,c0,0", s & ~0x5), ("c8,c7,0", None), ("c7,c5,6", None),
                                     ("c7,c10,4", None), ("c7,c5,4", None)],
    "mpu4_cache_disable": lambda s: [("c1,c0,0", s & ~0xd), ("c7,c10,4", None), ("c7,c6,0", None),
                                     ("c7,c5,0", None)],
    "mpu3_cache_disable": lambda s: [("c1,c0,0", s & ~0xd), ("c7,c0,0", None)],
}

# Clean methods with the mark clear, on a core whose whole-cache operations
# exist (ARMv7: ID_MMFR1 reports them) and whose data cache reports clean at
# the third test-and-clean.
MPU4_INDEX_OPS = [("c7,c14,2", (i << 26) | (s << 5)) for s in range(7, -1, -1) for i in range(63, -1, -1)]
EXP_CLEAN = {
    "mmu4_cache_clean": [("c7,c5,0", None), ("c7,c6,0", None), ("c7,c10,4", None)],
    "v5tej_cache_clean": [("c7,c14,3", None)] * 3 + [("c7,c5,0", None), ("c7,c10,4", None)],
    "fa526_cache_clean": [("c7,c14,0", None), ("c7,c5,0", None), ("c7,c10,4", None)],
    "mmu6_cache_clean": [("c7,c14,0", None), ("c7,c5,0", None), ("c7,c15,0", None), ("c7,c10,4", None)],
    "mmu7_cache_clean": [("c7,c14,0", None), ("c7,c10,4", None), ("c7,c5,0", None), ("c7,c10,4", None),
                         ("c7,c5,4", None)],
    "mpu4_cache_clean": MPU4_INDEX_OPS + [("c7,c5,0", None), ("c7,c10,4", None)],
    "mpu3_cache_clean": [("c7,c0,0", None)],
}
EXP_CLEAN_MARKED = {
    "mmu6_cache_clean": [("c7,c5,0", None), ("c7,c10,4", None)],
    "mmu7_cache_clean": [("c7,c10,4", None), ("c7,c5,0", None), ("c7,c10,4", None), ("c7,c5,4", None)],
}


def tci_reader(dirty_reads):
    """A data cache that reports clean (Z set) at test-and-clean number
    dirty_reads + 1."""
    count = [0]

    def on_read(_cp, name):
        if name == "c7,c14,3":
            count[0] += 1
            return 0x40000000 if count[0] > dirty_reads else 0
        return None
    return on_read


def matches(ops, expected):
    if len(ops) != len(expected):
        return False
    return all(n == en and (ev is None or v == (ev & 0xffffffff)) for (n, v), (en, ev) in zip(ops, expected))


def fmt(ops):
    return "\n".join("  %s = 0x%08x" % (n, v) for n, v in ops[:40]) + ("\n  ..." if len(ops) > 40 else "")


def core_values(midr):
    v = {"c0,c0,0": midr, "c1,c0,0": SCTLR_V7 if (midr >> 16 & 0xf) == 0xf else SCTLR_V5,
         "c0,c1,4": MMFR_VMSA, "c0,c1,5": MMFR1_WHOLE, "c0,c0,1": midr}
    return v


class Table(unittest.TestCase):
    def test_rows_as_documented(self):
        got = table_rows()
        self.assertEqual(len(SYMS) > 0, True)
        for i, ((gid, gmask, slots), (eid, emask, *methods)) in enumerate(zip(got, ROWS)):
            self.assertEqual((gid, gmask), (eid, emask), "row %d" % (i + 1))
            for k, (w, m) in enumerate(zip(slots, methods)):
                addr = SYMS["cpu_type_table"] + 20 * i + 8 + 4 * k
                if m is None:
                    self.assertEqual(w, NONE_SLOT, "row %d slot %d: 0x%08x" % (i + 1, k, w))
                else:
                    t = branch_target(addr, w)
                    self.assertIsNotNone(t, "row %d slot %d not a branch: 0x%08x" % (i + 1, k, w))
                    self.assertEqual(name_at(t), m, "row %d slot %d" % (i + 1, k))
        # the last row matches everything, so the walk always ends
        self.assertEqual(got[-1][1], 0)

    def test_example_main_ids_select_rows(self):
        rows = table_rows()
        for midr, want in EXAMPLE_MIDRS:
            got = next(i + 1 for i, (rid, mask, _) in enumerate(rows) if ((midr ^ rid) & mask) == 0)
            self.assertEqual(got, want, "MIDR 0x%08x" % midr)

    def test_layout_order(self):
        order = ["hyp_mode_init", "hyp_trap_table", "cache_enable_for_cpu", "build_flat_section_map",
                 "mmu_enable_common", "cpu_table_dispatch", "cpu_type_table", "cache_disable_for_cpu",
                 "mmu4_cache_disable", "mmu7_cache_disable", "mpu4_cache_disable", "mpu3_cache_disable",
                 "cache_clean_for_cpu", "mmu4_cache_clean", "mpu3_cache_clean"]
        addrs = [SYMS[n] for n in order]
        self.assertEqual(addrs, sorted(addrs))
        self.assertEqual(SYMS["hyp_trap_table"] % 32, 0)
        for n in EXP_ON:
            self.assertLess(SYMS[n], SYMS["cpu_table_dispatch"], n)
        for n in list(EXP_OFF) + list(EXP_CLEAN):
            self.assertGreater(SYMS[n], SYMS["cpu_type_table"], n)

    def test_handover_stretch_in_image(self):
        # In the image the hand-over code follows the clean methods directly,
        # in the order that uefi_handover_entry's clean of the whole stretch
        # relies on, and the HYP trap table lies in the part that a self-move
        # copies.
        skip_unless_whole_image(self)
        order = ["check_placement", "hyp_trap_table", "cpu_table_dispatch", "cpu_type_table",
                 "cache_disable_for_cpu", "cache_clean_for_cpu", "mpu3_cache_clean", "hyp_handover_vectors",
                 "jump_to_kernel", "hyp_mmu_off_and_jump", "uefi_handover_entry"]
        addrs = [SYMS[n] for n in order]
        self.assertEqual(addrs, sorted(addrs))
        self.assertEqual(len(set(addrs)), len(addrs))
        last, vec = SYMS["mpu3_cache_clean"], SYMS["hyp_handover_vectors"]
        between = [n for n, a in SYMS.items() if last < a < vec and not n.startswith("$")]
        self.assertEqual(between, [])
        self.assertLess(vec - last, 6 * 4 + 32)          # its six instructions and the vector alignment
        self.assertEqual(vec % 32, 0)

    def test_mmu_switch_in_one_32_byte_block(self):
        a = SYMS["mmu_enable_common"]
        end = min(v for v in SYMS.values() if v > a)
        mcr = next(o for o in range(a, end, 4) if word(o) == 0xee010f10)   # mcr SCTLR, r0
        self.assertEqual(word(mcr + 4), 0xee110f10)                          # mrc r0, SCTLR
        self.assertEqual(word(mcr + 8), 0xe04ef020)                          # sub pc, lr, r0, lsr #32
        self.assertEqual(mcr // 32, (mcr + 8) // 32)
        for o in range(a + 16, mcr, 4):                                      # filled with no-ops only
            self.assertIn(word(o), (0xe1a00000, 0xe320f000), "fill at 0x%x" % o)


class Dispatch(unittest.TestCase):
    """Each documented row, entered through the front routines on a core
    whose MIDR is the row's own id, runs the method its slot names."""

    def check_row(self, midr, on, off, clean):
        vals = core_values(midr)
        sctlr = vals["c1,c0,0"]
        r = run("cache_enable_for_cpu", vals, {4: 0x80008000})
        exp = EXP_ON[on](sctlr, 0x80004000) if on else []
        self.assertTrue(matches(r.ops, exp), "on 0x%08x\n%s" % (midr, fmt(r.ops)))
        if not on:   # the immediate return leaves the dispatch's mask in r2
            self.assertEqual(r.m.r[2], next(m for i, m, *_ in ROWS if ((midr ^ i) & m) == 0))
        # no memory written but the directory below the kernel (none at all
        # on protection-unit cores and where nothing is done)
        pgdir = range(0x80004000, 0x80008000) if on and on.startswith(("mmu", "fa526")) else range(0)
        self.assertEqual([a for a in r.m.stores if a not in pgdir], [], "on 0x%08x" % midr)
        r = run("cache_disable_for_cpu", vals, {4: 0x80008000})
        exp = EXP_OFF[off](sctlr) if off else []
        self.assertTrue(matches(r.ops, exp), "off 0x%08x\n%s" % (midr, fmt(r.ops)))
        r = run("cache_clean_for_cpu", vals, {0: 0x80008000, 1: 0x80108000, 4: 0x80008000},
                on_read=tci_reader(2))
        exp = EXP_CLEAN[clean] if clean else []
        self.assertTrue(matches(r.ops, exp), "clean 0x%08x\n%s" % (midr, fmt(r.ops)))
        self.assertEqual(r.m.stores, [])

    def test_every_row(self):
        for rid, mask, on, off, clean in ROWS:
            with self.subTest(row=hex(rid)):
                self.check_row(rid, on, off, clean)

    def test_example_main_ids(self):
        for midr, row in EXAMPLE_MIDRS:
            with self.subTest(midr=hex(midr)):
                self.check_row(midr, *ROWS[row - 1][2:])

    def test_registers_kept(self):
        by_line = {"c0,c1,5": 0, "c0,c0,1": CTR_V7_64B}
        no_vmsa = {"c0,c1,4": 0}
        cases = [(midr, {}, r4) for midr in (0x41069265, 0x410fc075, 0x41059461, 0x4107b362, 0x66015261,
                                             0x41007400, 0x41049260, 0x41129200, 0x41807200)
                 for r4 in (0x80008000, 0x80008001)]
        cases += [(0x410fc075, by_line, 0x80008000), (0x410fc075, no_vmsa, 0x80008000)]
        for midr, extra, r4 in cases:
            for op in ("on", "off", "clean"):
                if op == "on" and r4 & 1:
                    continue            # 'on' is never called with the mark set
                vals = dict(core_values(midr), **extra)
                regs = {4: r4, 0: 0x80008000, 1: 0x80010000}
                r = run(FRONT[op], vals, regs, on_read=tci_reader(0))
                for i in PRESERVED[op]:
                    want = regs.get(i, 0x5eed0000 + i * 0x111 if i != 13 else 0x5eedff00)
                    self.assertEqual(r.m.r[i], want, "%s 0x%08x %s r%d" % (op, midr, extra, i))
                if op == "clean":       # the range's end is handed on in r11
                    self.assertEqual(r.m.r[11], 0x80010000)
                self.assertEqual(r.m.mode, MODE_SVC)


class SectionMap(unittest.TestCase):
    def directory(self, r, base):
        return [r.m.mem.get(base + 4 * i) for i in range(4096)]

    def check_map(self, midr, r4, code_base, flags):
        r = run_op("on", midr, r4=r4, extra=core_values(midr), base=code_base)
        d = ((r4 - 0x4000) & ~0x3fff) & 0xffffffff
        written = set(r.m.stores)
        self.assertTrue(all(d <= a < d + 0x4000 for a in written), "writes outside the directory")
        ent = self.directory(r, d)
        self.assertNotIn(None, ent)
        ws = d & ~0x3ffff
        we = ws + 0x10000000
        p = (code_base + SYMS["build_flat_section_map"]) >> 20
        for i, e in enumerate(ent):
            s = i << 20
            inside = ws <= s < we or (we > 0xffffffff and s >= ws)
            if i in (p, p + 1):
                want = s | 0xc00 | flags
            elif inside:
                want = s | 0xc02 | flags
            else:
                want = s | 0xc12
            self.assertEqual(e, want, "entry 0x%03x" % i)
        return r, ent

    def test_example_armv5(self):
        r, ent = self.check_map(0x41069265, 0x80008000, 0x40010000, 0x1e)
        self.assertEqual(ent[0x800], 0x80000c1e)
        self.assertEqual(ent[0x8ff], 0x8ff00c1e)
        self.assertEqual(ent[0x900], 0x90000c12)
        self.assertEqual(ent[0x7ff], 0x7ff00c12)
        self.assertEqual((ent[0x400], ent[0x401], ent[0x402]), (0x40000c1e, 0x40100c1e, 0x40200c12))
        self.assertIn(("c2,c0,0", 0x80004000), r.ops)

    def test_example_armv7(self):
        r, ent = self.check_map(0x410fc075, 0x80008000, 0x40010000, 0x0e)
        self.assertEqual((ent[0x800], ent[0x8ff], ent[0x900]), (0x80000c0e, 0x8ff00c0e, 0x90000c12))
        self.assertIn(("c2,c0,0", 0x80004000), r.ops)
        self.assertIn(("c3,c0,0", 0xfffffffd), r.ops)

    def test_code_inside_window_and_other_bases(self):
        for midr, flags in ((0x41069265, 0x1e), (0x410fc075, 0x0e), (0x4107b362, 0x1e), (0x66015261, 0x1e)):
            self.check_map(midr, 0x60008000, 0x60010000, flags)
            self.check_map(midr, 0x00008000, 0x00010000, flags)

    def test_window_at_top_wraps_to_the_top(self):
        _, ent = self.check_map(0x41069265, 0xf0008000, 0x40010000, 0x1e)
        self.assertEqual((ent[0xf00], ent[0xfff], ent[0x000]), (0xf0000c1e, 0xfff00c1e, 0x00000c12))

    def test_code_in_topmost_section_writes_nothing_past_directory(self):
        r, ent = self.check_map(0x41069265, 0x80008000, 0xfff00000, 0x1e)
        self.assertEqual(ent[0xfff], 0xfff00c1e)

    def test_armv7_without_vmsa(self):
        vals = core_values(0x410fc075)
        vals["c0,c1,4"] = 0
        r = run("cache_enable_for_cpu", vals, {4: 0x80008000})
        self.assertEqual(r.m.stores, [])
        self.assertTrue(matches(r.ops, exp_mmu7_on(SCTLR_V7, 0, vmsa=False)), fmt(r.ops))
        names = [n for n, _ in r.ops]
        for n in ("c2,c0,0", "c3,c0,0", "c2,c0,2", "c8,c7,0"):
            self.assertNotIn(n, names)

    def test_armv7_cp15ben_clear_and_ttbcr_bits(self):
        vals = core_values(0x410fc075)
        vals["c1,c0,0"] = (SCTLR_V7 & ~0x20) | (1 << 28) | 2 | 1 << 13
        vals["c2,c0,2"] = 0x80000037
        r = run("cache_enable_for_cpu", vals, {4: 0x80008000})
        self.assertTrue(matches(r.ops, exp_mmu7_on(vals["c1,c0,0"], 0x80004000, ttbcr=0x80000037)), fmt(r.ops))
        self.assertIn(("c2,c0,2", 0x20), r.ops)


class Clean(unittest.TestCase):
    def test_mark_set_armv5_does_nothing(self):
        for midr in (0x41069265, 0x41059461, 0x41007400, 0x66015261, 0x41159000, 0x4401a100):
            vals = core_values(midr)
            r = run("cache_clean_for_cpu", vals, {0: 0x1000, 1: 0x2000, 4: 0x80008001}, on_read=tci_reader(0))
            self.assertEqual(r.ops, [], hex(midr))
            table = r.m.base + SYMS["cpu_type_table"]
            self.assertEqual([a for a in r.m.loads if not table <= a < table + 20 * len(ROWS)], [], hex(midr))

    def test_mark_set_armv6_armv7_still_invalidate_icache(self):
        for midr, method in ((0x4107b362, "mmu6_cache_clean"), (0x410fc075, "mmu7_cache_clean")):
            vals = core_values(midr)
            vals["c0,c1,5"] = 0          # by-line core: still no line operation
            r = run("cache_clean_for_cpu", vals, {0: 0x1000, 1: 0x2000, 4: 0x80008001})
            self.assertTrue(matches(r.ops, EXP_CLEAN_MARKED[method]), fmt(r.ops))

    def test_mark_set_armv7_sets_cp15ben(self):
        vals = core_values(0x410fc075)
        vals["c1,c0,0"] = SCTLR_V7 & ~0x20
        r = run("cache_clean_for_cpu", vals, {0: 0x1000, 1: 0x2000, 4: 0x80008001})
        self.assertTrue(matches(r.ops, [("c1,c0,0", SCTLR_V7)] + [("c7,c5,4", None)]
                                + EXP_CLEAN_MARKED["mmu7_cache_clean"]), fmt(r.ops))

    def by_line(self, start, end, ctr=CTR_V7_64B):
        vals = core_values(0x410fc075)
        vals["c0,c1,5"] = 0
        vals["c0,c0,1"] = ctr
        r = run("cache_clean_for_cpu", vals, {0: start, 1: end, 4: 0x80008000}, limit=50000)
        lines = [v for n, v in r.ops if n == "c7,c14,1"]
        self.assertTrue(matches(r.ops[len(lines):], EXP_CLEAN_MARKED["mmu7_cache_clean"]), fmt(r.ops))
        return lines

    def test_by_line_ranges(self):
        cases = [
            (0x1004, 0x1084, CTR_V7_64B, [0x1000, 0x1040, 0x1080]),
            (0x1000, 0x1040, CTR_V7_64B, [0x1000]),
            (0x1000, 0x1041, CTR_V7_64B, [0x1000, 0x1040]),
            (0x7fffffc0, 0x80000040, CTR_V7_64B, [0x7fffffc0, 0x80000000]),
            (0xffffff80, 0x00000000, CTR_V7_64B, [0xffffff80, 0xffffffc0]),
            (0xffffffe0, 0xfffffff0, CTR_V7_64B, [0xffffffc0]),
            (0x1000, 0x1000, CTR_V7_64B, []),
            (0x2000, 0x1000, CTR_V7_64B, []),
            (0x1010, 0x1030, (CTR_V7_64B & ~0xf0000) | 0x10000, [0x1010, 0x1018, 0x1020, 0x1028]),
            (0x101c, 0x1024, 0x00020000, [0x1010, 0x1020]),
        ]
        for start, end, ctr, want in cases:
            with self.subTest(start=hex(start), end=hex(end)):
                self.assertEqual(self.by_line(start, end, ctr), want)

    def test_mmu4_clean_reads_its_own_code(self):
        cases = [
            # CTR reads as MIDR: 64 KiB in 32-byte steps
            (None, 0x10000, 32),
            # size 1024 << 5 = 32 KiB, line 8 << 2 = 32
            ((5 << 18) | (2 << 12), 0x8000, 32),
            # M bit: 1.5 x 16 KiB, line 8 << 1 = 16
            ((4 << 18) | (1 << 14) | (1 << 12), 0x6000, 16),
        ]
        for ctr, size, line in cases:
            vals = core_values(0x41129200)
            if ctr is not None:
                vals["c0,c0,1"] = ctr
            r = run("cache_clean_for_cpu", vals, {0: 0x1000, 1: 0x2000, 4: 0x80008000})
            a = (r.m.base + SYMS["mmu4_cache_clean"]) & ~0x3f
            reads = [x for x in r.m.loads if x >= a and not (r.m.base + SYMS["cpu_type_table"] <= x
                                                             < r.m.base + SYMS["cache_disable_for_cpu"])]
            self.assertEqual(reads, list(range(a, a + size, line)), "ctr %s" % ctr)
            self.assertTrue(matches(r.ops, EXP_CLEAN["mmu4_cache_clean"]), fmt(r.ops))

    def test_v5tej_loops_until_clean(self):
        for dirty in (0, 1, 5):
            r = run("cache_clean_for_cpu", core_values(0x41069265), {4: 0x80008000}, on_read=tci_reader(dirty))
            self.assertEqual([n for n, _ in r.ops].count("c7,c14,3"), dirty + 1)
            self.assertEqual(r.ops[dirty + 1:], [("c7,c5,0", r.ops[dirty + 1][1]), ("c7,c10,4", r.ops[-1][1])])

    def test_clean_keeps_caches_on(self):
        # With the caches on (and, on ARMv7, CP15BEN clear so that the method
        # writes SCTLR), no clean method turns the MMU or a cache off.
        for midr in (0x41069265, 0x410fc075, 0x4107b362, 0x41059461, 0x66015261, 0x41129200):
            vals = core_values(midr)
            vals["c1,c0,0"] = (vals["c1,c0,0"] | 0x1005) & ~0x20
            r = run("cache_clean_for_cpu", vals, {0: 0x1000, 1: 0x2000, 4: 0x80008000}, on_read=tci_reader(0))
            self.assertEqual(r.cp.values["c1,c0,0"] & 0x1005, 0x1005, hex(midr))
            for n, v in r.ops:
                if n == "c1,c0,0":
                    self.assertEqual(v & 0x1005, 0x1005, hex(midr))

    def test_disable_keeps_icache_enable(self):
        vals = core_values(0x410fc075)
        vals["c1,c0,0"] = SCTLR_V7 | 0x1005
        r = run("cache_disable_for_cpu", vals)
        s = r.cp.values["c1,c0,0"]
        self.assertEqual((s & 1, s & 4, s & 0x1000), (0, 0, 0x1000))


if __name__ == "__main__":
    cpu_code.main()
