#!/usr/bin/env python3
"""The hand-over of the built image in the A32 interpreter (a32sim): from
the return of the decompression to the kernel's first word, the clean over
the decompressed kernel, then 'off', then the entry, directly or through
the HYP hand-over vectors.

Usage: test_handover.py IMAGE ELF (see cpu_code.py).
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


if __name__ == "__main__":
    cpu_code.main(whole_image_only=True)
