"""Processor table, cache/MMU methods and HYP stub, checked on the assembled
code: the table read from the linked object, each slot decoded, and every
method run in a small A32 interpreter (a32sim) that records the CP15
operations in order, so the exact maintenance sequence of each method is
compared with the documented one. QEMU does not model caches, so a missing
clean would pass every boot; here it fails. Run on the built image, the same
interpreter also takes the start-up code through the boot-loader entry, the
cache-deferral window, the self-move, uefi_handover_entry and the hand-over,
recording which ranges reach the clean routine and in which mode and state.

Usage: test_cpu_table.py BINARY SYMBOLS
  BINARY is linked at address 0 (the table alone, or the whole boot image,
  whose file offsets are its link addresses); SYMBOLS is nm -n output or the
  ELF itself.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a32sim  # noqa: E402
from a32sim import CP15, Machine, Stop, MODE_HYP, MODE_SVC  # noqa: E402

IMAGE = b""
SYMS = {}
# True when the binary is the whole boot image (symbols from its ELF), not the
# table and HYP stub assembled alone.
WHOLE_IMAGE = False
RET = 0x00dead00 & ~3          # return address planted in lr (outside the code)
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


def load(binary, symbols):
    global IMAGE, SYMS, WHOLE_IMAGE
    with open(binary, "rb") as f:
        IMAGE = f.read()
    WHOLE_IMAGE = symbols.endswith(".elf")
    if WHOLE_IMAGE:
        import subprocess
        lines = subprocess.run(["arm-none-eabi-nm", "-n", symbols], check=True, capture_output=True,
                               text=True).stdout.splitlines()
    else:
        with open(symbols) as f:
            lines = f.read().splitlines()
    for line in lines:
        parts = line.split()
        if len(parts) == 3:
            SYMS[parts[2]] = int(parts[0], 16)


def skip_unless_whole_image(test):
    """Skips a test of the start-up, hand-over or UEFI entry code when only
    the table and HYP stub are assembled. Against the image nothing is
    skipped: a routine missing there fails the test."""
    if not WHOLE_IMAGE:
        test.skipTest("table assembled alone")


def word(off):
    return int.from_bytes(IMAGE[off:off + 4], "little")


def branch_target(addr, w):
    if w >> 24 != 0xea:
        return None
    off = w & 0xffffff
    if off >> 23:
        off -= 1 << 24
    return (addr + 8 + (off << 2)) & 0xffffffff


def name_at(addr):
    for n, a in SYMS.items():
        if a == addr and not n.startswith("$"):
            return n
    return "0x%x" % addr


def table_rows():
    t = SYMS["cpu_type_table"]
    return [(word(t + 20 * i), word(t + 20 * i + 4), [word(t + 20 * i + 8 + 4 * k) for k in range(3)])
            for i in range(len(ROWS))]


# ---------------------------------------------------------------------------
# Running a routine

PRESERVED = {"on": (4, 5, 7, 8, 13), "off": (4, 5, 6, 7, 8, 10, 11, 13), "clean": (4, 5, 6, 7, 8, 13)}
FRONT = {"on": "cache_enable_for_cpu", "off": "cache_disable_for_cpu", "clean": "cache_clean_for_cpu"}


class Run:
    def __init__(self, machine, cp):
        self.m = machine
        self.cp = cp

    @property
    def ops(self):
        return self.cp.ops()


def run(entry, cp_values, regs=None, base=0x40010000, mode=MODE_SVC, on_write=None, on_read=None,
        limit=400000):
    cp = CP15(cp_values, on_write=on_write, on_read=on_read)
    m = Machine(IMAGE, base, cp, mode=mode)
    for i in range(13):
        m.r[i] = 0x5eed0000 + i * 0x111
    m.r[13] = 0x5eedff00
    for k, v in (regs or {}).items():
        m.r[k] = v
    m.r[14] = RET
    m.run(base + SYMS[entry], {RET}, limit=limit)
    return Run(m, cp)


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


SCTLR_V5 = 0x00050078
SCTLR_V7 = 0x00c50878       # CP15BEN set, TRE clear
MMFR_VMSA = 0x3
MMFR1_WHOLE = 0x00010000
CTR_V7_64B = 0x8444c004     # DminLine 4: 64-byte lines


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

    def run_entry(self, mode, mmu_on):
        base = self.BASE
        v = {"c0,c0,0": 0x410fc075, "c0,c1,4": MMFR_VMSA, "c0,c1,5": MMFR1_WHOLE,
             "c1,c0,0": SCTLR_V7 | (0x1005 if mmu_on and mode != MODE_HYP else 0),
             "4:c1,c0,0": (0x40001005 if mmu_on else 0x30c50830) if mode == MODE_HYP else 0}
        m = Machine(IMAGE, base, CP15(v), mode=mode)
        m.cpsr_rest = 0x100 if mode == MODE_HYP else 0      # firmware masks: A only, or none
        for i in range(13):
            m.r[i] = 0x5eed0000 + i * 0x111
        m.r[0], m.r[1], m.r[2] = self.KERNEL, self.TREE, self.SIZE
        m.r[14] = RET
        cleans = []

        def clean(mm):
            cleans.append((mm.r[0], mm.r[1], mm.r[4], mm.mode))
        m.hooks[base + SYMS["cache_clean_for_cpu"]] = clean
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


class Handover(unittest.TestCase):
    """From the return of the decompression to the kernel's first word, in
    the built image: the clean over the decompressed kernel, then 'off', then
    the entry, directly or through the HYP hand-over vectors."""

    BASE = 0x44000000
    KERNEL = 0x40208000

    def after_unpack(self):
        a = SYMS["prepare_and_unpack"]
        while True:
            w = word(a)
            if w >> 24 == 0xeb and branch_target(a, w & 0xeaffffff | 0xea000000) == SYMS["unpack_kernel_image"]:
                return a + 4
            a += 4

    def hand_over(self, mode, record, hsctlr=0x30c50830, hvbar=None):
        base = self.BASE
        v = {"c0,c0,0": 0x410fc075, "c0,c1,4": MMFR_VMSA, "c0,c1,5": MMFR1_WHOLE, "c1,c0,0": SCTLR_V7 | 0x1005,
             "4:c1,c0,0": hsctlr, "4:c12,c0,0": base + SYMS["hyp_trap_table"] if hvbar is None else hvbar}
        m = Machine(IMAGE, base, CP15(v), mode=mode)
        if mode == MODE_HYP:
            m.spsr_hyp = record
        else:
            m.spsr[mode] = record
        m.r[4], m.r[7], m.r[8] = self.KERNEL, 0xffffffff, 0x47000000
        m.r[13] = base + SYMS["__stack_top"]
        calls = []
        m.hooks[base + SYMS["cache_clean_for_cpu"]] = lambda mm: calls.append(("clean", mm.r[0], mm.r[1]))
        m.hooks[base + SYMS["cache_disable_for_cpu"]] = lambda mm: calls.append(("off",))
        end = m.run(base + self.after_unpack(), {self.KERNEL, RET}, limit=20000)
        self.assertEqual(end, self.KERNEL)
        self.assertEqual(m.r[:3], [0, 0xffffffff, 0x47000000])
        size = int.from_bytes(IMAGE[SYMS["unpacked_size_word"]:SYMS["unpacked_size_word"] + 4], "little")
        self.assertEqual(calls, [("clean", self.KERNEL, self.KERNEL + size), ("off",)])
        s = m.cp.values["c1,c0,0"]
        self.assertEqual((s & 5, s & 0x1000), (0, 0x1000))
        return m

    def test_direct_entry(self):
        skip_unless_whole_image(self)
        for mode, record in ((MODE_SVC, 0x600001d3), (MODE_SVC, 0x10)):
            with self.subTest(mode=hex(mode), record=hex(record)):
                m = self.hand_over(mode, record)
                self.assertEqual((m.mode, m.events), (mode, []))

    def test_through_hyp_trap_entry(self):
        # HYP boot mode from SVC: the hand-over vectors installed through
        # hyp_trap_table, then a hypervisor call whose trap entry runs
        # jump_to_kernel in HYP mode; HSCTLR left as hyp_mode_init wrote it.
        skip_unless_whole_image(self)
        for record in (0x600001da, MODE_HYP):
            with self.subTest(record=hex(record)):
                m = self.hand_over(MODE_SVC, record, hsctlr=0)
                self.assertEqual(m.mode, MODE_HYP)
                self.assertEqual(m.cp.values["4:c12,c0,0"], self.BASE + SYMS["hyp_handover_vectors"])
                self.assertEqual(m.events, [("hvc", MODE_SVC), ("eret",), ("hvc", MODE_SVC)])
                self.assertEqual(m.cp.values["4:c1,c0,0"], 0)

    def test_hyp_mmu_on_through_entry_2(self):
        # UEFI road still in HYP mode with the hand-over vectors installed:
        # the call inside hyp_call_set_vector_base is taken through entry 2,
        # which turns the HYP MMU and data cache off and enters the kernel.
        skip_unless_whole_image(self)
        m = self.hand_over(MODE_HYP, 0x0000011a, hsctlr=0x00001005,
                           hvbar=self.BASE + SYMS["hyp_handover_vectors"])
        self.assertEqual(m.mode, MODE_HYP)
        self.assertEqual(m.events, [("hvc", MODE_HYP)])
        self.assertEqual(m.cp.values["4:c1,c0,0"], 0x00001000)
        hs = [n for k, n, _ in m.cp.log if k == "mcr" and n.startswith("4:")]
        self.assertEqual(hs, ["4:c1,c0,0"])
        self.assertEqual(m.cp.log[-1], ("mcr", "isb-instruction", 0))


class Hyp(unittest.TestCase):
    HYP_VALUES = {"c0,c0,0": 0x410fc0f1, "c0,c0,5": 0x80000f01, "4:c1,c1,1": 0x00e0ff06,
                  "c1,c0,0": 0x00c51878 | (1 << 7) | (1 << 8) | (1 << 19) | (1 << 20), "c0,c1,1": 0x00011011}

    def init(self, values, on_write=None):
        return run("hyp_mode_init", values, mode=MODE_HYP, on_write=on_write)

    def expected_init(self, v, base):
        return [("4:c12,c0,0", base + SYMS["hyp_trap_table"]), ("4:c1,c1,0", 0), ("4:c1,c1,2", 0),
                ("4:c1,c1,3", 0), ("4:c1,c0,0", 0), ("4:c1,c1,1", v["4:c1,c1,1"] & 0x1f),
                ("c1,c0,0", (v["c1,c0,0"] | 0x20) & ~(0x180 | 0x180000)), ("4:c0,c0,0", v["c0,c0,0"]),
                ("4:c0,c0,5", v["c0,c0,5"])]

    def assert_only_r4_r7(self, r):
        for i in (0, 1, 2, 3, 5, 6, 8, 9, 10, 11, 12, 13):
            self.assertEqual(r.m.r[i], 0x5eed0000 + i * 0x111 if i != 13 else 0x5eedff00, "r%d" % i)
        self.assertEqual((r.m.loads, r.m.stores), ([], []))

    def test_outside_hyp_touches_nothing(self):
        for mode in (MODE_SVC, 0x10, 0x11, 0x12, 0x17, 0x1b, 0x1f):
            r = run("hyp_mode_init", {}, mode=mode)
            self.assertEqual(r.cp.log, [])
            self.assertEqual(r.m.r[4], mode)
            self.assertEqual(r.m.r[7], 0x5eed0000 + 7 * 0x111)
            self.assertLessEqual(r.m.steps, 4)
            self.assert_only_r4_r7(r)

    def test_in_hyp_without_gic_sysregs(self):
        r = self.init(self.HYP_VALUES)
        self.assertEqual(r.ops, self.expected_init(self.HYP_VALUES, r.m.base))
        self.assertEqual(r.m.r[4], MODE_HYP)
        self.assert_only_r4_r7(r)

    def test_gic_sysregs_sre_sticks(self):
        v = dict(self.HYP_VALUES, **{"c0,c1,1": 0x10011011, "4:c12,c9,5": 0x2})
        r = self.init(v)
        self.assertEqual(r.ops, self.expected_init(v, r.m.base)
                         + [("4:c12,c9,5", 0xb), ("isb-instruction", 0), ("4:c12,c11,0", 0)])
        self.assertEqual((r.m.r[4], r.m.mode), (MODE_HYP, MODE_HYP))
        self.assert_only_r4_r7(r)

    def test_gic_sysregs_sre_does_not_stick(self):
        v = dict(self.HYP_VALUES, **{"c0,c1,1": 0x10011011, "4:c12,c9,5": 0x0})

        def ignore_sre(cp, name, value):
            if name == "4:c12,c9,5":
                cp.values[name] = value & ~1
                return True
            return False
        r = self.init(v, on_write=ignore_sre)
        self.assertEqual(r.ops, self.expected_init(v, r.m.base) + [("4:c12,c9,5", 0x9), ("isb-instruction", 0)])
        self.assertEqual(r.m.r[4], MODE_HYP)
        self.assert_only_r4_r7(r)

    def svc_call(self, entry, r0, hvbar_off=None, stop=()):
        base = 0x40010000
        hv = base + SYMS["hyp_trap_table"] if hvbar_off is None else hvbar_off
        cp = CP15({"4:c12,c0,0": hv})
        m = Machine(IMAGE, base, cp, mode=MODE_SVC)
        for i in range(13):
            m.r[i] = 0x5eed0000 + i * 0x111
        m.r[0] = r0
        m.r[14] = RET
        m.z = True   # flags must come back as they were
        end = m.run(base + SYMS[entry], {RET} | set(stop))
        return m, cp, end

    def test_set_vector_base_from_svc(self):
        m, cp, end = self.svc_call("hyp_call_set_vector_base", 0x40020000)
        self.assertEqual(end, RET)
        self.assertEqual(cp.values["4:c12,c0,0"], 0x40020000)
        self.assertEqual((m.r[0], m.mode, m.z), (0, MODE_SVC, True))
        for i in range(2, 13):
            self.assertEqual(m.r[i], 0x5eed0000 + i * 0x111)
        self.assertEqual(m.events, [("hvc", MODE_SVC), ("eret",)])

    def test_bad_function_code(self):
        base = 0x40010000
        cp = CP15({"4:c12,c0,0": base + SYMS["hyp_trap_table"]})
        m = Machine(IMAGE, base, cp, mode=MODE_HYP)
        m.spsr_hyp = 0x600001d3
        m.elr_hyp = RET
        for i in range(13):
            m.r[i] = 0x5eed0000 + i * 0x111
        m.r[0], m.r[1] = 2, 0x12345678
        m.run(base + SYMS["hyp_trap_table"] + 0x14, {RET})
        self.assertEqual(m.r[0], 0x0badca11)
        self.assertEqual(m.mode, MODE_SVC)
        self.assertEqual(cp.values["4:c12,c0,0"], base + SYMS["hyp_trap_table"])
        self.assertEqual([e for e in cp.log if e[0] == "mcr"], [])
        for i in range(1, 13):
            self.assertEqual(m.r[i], 0x12345678 if i == 1 else 0x5eed0000 + i * 0x111)
        self.assertTrue(m.z and m.n is False and m.c)   # flags restored from SPSR

    def test_jump_continues_in_hyp(self):
        base = 0x40010000
        target = base + SYMS["cache_enable_for_cpu"]
        m, cp, end = self.svc_call("hyp_call_jump", target, stop=(target,))
        self.assertEqual(end, target)
        self.assertEqual(m.mode, MODE_HYP)
        self.assertEqual(m.elr_hyp, base + SYMS["hyp_call_jump"] + 12)

    def test_later_call_goes_through_new_table(self):
        base = 0x40010000
        # a first call moves the base to a table whose trap entry is
        # cpu_table_dispatch's address - 0x14; the second call lands there
        new = base + SYMS["cpu_table_dispatch"] - 0x14
        m, cp, end = self.svc_call("hyp_call_set_vector_base", new)
        self.assertEqual(cp.values["4:c12,c0,0"], new)
        m2 = Machine(IMAGE, base, cp, mode=MODE_SVC)
        m2.r[14] = RET
        m2.r[0] = 0
        end = m2.run(base + SYMS["hyp_call_set_vector_base"], {RET, new + 0x14})
        self.assertEqual((end, m2.mode), (new + 0x14, MODE_HYP))

    def test_call_made_in_hyp_uses_entry_2(self):
        base = 0x40010000
        vec = base + SYMS["cpu_table_dispatch"] - 0x08
        cp = CP15({"4:c12,c0,0": vec})
        m = Machine(IMAGE, base, cp, mode=MODE_HYP)
        m.r[14] = RET
        end = m.run(base + SYMS["hyp_call_set_vector_base"], {RET, vec + 0x08})
        self.assertEqual(end, vec + 0x08)

    def test_other_entries_loop(self):
        for off in (0, 4, 8, 12, 16, 24, 28):
            w = word(SYMS["hyp_trap_table"] + off)
            self.assertEqual(w, 0xeafffffe, "entry at 0x%x" % off)


if __name__ == "__main__":
    load(sys.argv[1], sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
