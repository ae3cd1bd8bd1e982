#!/usr/bin/env python3
"""The HYP stub in the A32 interpreter (a32sim): hyp_mode_init's resets of
the HYP configuration, the stub's calls through the HYP trap table and the
table's other entries, on the stub assembled alone and as linked into the
image.

Usage: test_hyp_stub.py BINARY SYMBOLS (see cpu_code.py).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpu_code  # noqa: E402
from cpu_code import IMAGE, RET, SYMS, run, word  # noqa: E402
from a32sim import CP15, Machine, MODE_HYP, MODE_SVC  # noqa: E402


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
    cpu_code.main()
