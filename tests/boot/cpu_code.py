"""The boot wrapper's assembled code under the A32 interpreter (a32sim):
loading a binary linked at 0 and its symbols, running one routine from its
entry to a planted return address, and the processor values the tests
share. Used by test_cpu_table.py, test_hyp_stub.py, test_startup.py and
test_handover.py.

Each test program is run as
  test_X.py BINARY SYMBOLS [unittest options]
  BINARY is linked at address 0 (the processor table and HYP stub assembled
  alone, or the whole boot image, whose file offsets are its link
  addresses); SYMBOLS is nm -n output or the ELF itself.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from a32sim import CP15, Machine, MODE_SVC  # noqa: E402
from elf_symbols import elf_symbols, parse_nm  # noqa: E402

# Filled in place by load(), so that names imported from here stay valid.
IMAGE = bytearray()
SYMS = {}
# True when the binary is the whole boot image (symbols from its ELF), not the
# table and HYP stub assembled alone.
WHOLE_IMAGE = False
RET = 0x00dead00 & ~3          # return address planted in lr (outside the code)


def load(binary, symbols):
    global WHOLE_IMAGE
    with open(binary, "rb") as f:
        IMAGE[:] = f.read()
    WHOLE_IMAGE = symbols.endswith(".elf")
    SYMS.clear()
    if WHOLE_IMAGE:
        SYMS.update(elf_symbols(symbols, by_address=True))
    else:
        with open(symbols) as f:
            SYMS.update(parse_nm(f.read()))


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


SCTLR_V5 = 0x00050078
SCTLR_V7 = 0x00c50878       # CP15BEN set, TRE clear
MMFR_VMSA = 0x3
MMFR1_WHOLE = 0x00010000
CTR_V7_64B = 0x8444c004     # DminLine 4: 64-byte lines


def main(whole_image_only=False):
    """Loads BINARY and SYMBOLS from the command line and runs the calling
    module's tests. whole_image_only: the tests are about start-up or
    hand-over code, which only the image holds, so a table assembled alone
    is refused rather than every test skipped."""
    if len(sys.argv) < 3:
        print("usage: %s BINARY SYMBOLS [unittest options]" % sys.argv[0])
        sys.exit(2)
    load(sys.argv[1], sys.argv[2])
    if whole_image_only and not WHOLE_IMAGE:
        print("%s: needs the whole boot image and its ELF" % sys.argv[0])
        sys.exit(2)
    unittest.main(module="__main__", argv=[sys.argv[0], "-v"] + sys.argv[3:])
