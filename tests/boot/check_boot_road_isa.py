#!/usr/bin/env python3
"""Post-link check: the boot-loader road is ARMv4 code.

  check_boot_road_isa.py --elf ELF [--objdump O] [--objcopy C] [--readelf R]
                         [--root NAME]... [--expect NAME]... [--no-hyp-words] [--list]

Walks the call graph of the linked ELF from the roots (by default boot_entry
and every routine whose address the global table startup_got holds) and
disassembles every routine and table it reaches with objdump. A routine is
reached through a branch or call to it, an adr of it, a relocation against
it inside a reached routine (a pc-relative literal, a table slot), or by
running off the end of a reached routine into it. Every instruction of a
reached routine must be an ARMv4 A32 instruction, which ARMv4 and ARMv4T
processors both run: no BX or BLX (ARMv4 has neither; compilers return with
BX for ARMv4T and later), no CLZ, LDRD, STRD, PLD, nothing else of ARMv5 and
later, no Thumb code. Data words inside routines (literal pools, the processor table's
id and mask words) are not instructions and are skipped.

The only exceptions are the words of the virtualization extensions that the
HYP code runs after a mode test has shown HYP mode (HYP_WORDS below, by
routine; --no-hyp-words drops them), and the instructions of the linked
libfdt that the road keeps off by refusing their cause first (KEPT_OFF
below, each pinned to its place and its test; printed as "kept off").

Each fault is printed as "FAIL: ROUTINE+OFFSET (ADDRESS): INSTRUCTION: WHY",
followed by the chain of routines from a root that reaches it. --expect
names routines that must be reached (so that a walk that lost its way
cannot pass by checking too little). Exit status 0 when every reached
instruction is ARMv4.
"""
import argparse
import bisect
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from elf_relocations import elf_relocations  # noqa: E402

CONDITIONS = ["", "eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge",
              "lt", "gt", "le", "al"]


def armv4_mnemonics():
    """Every ARMv4 A32 mnemonic as objdump spells it (unified syntax), with
    its condition and S suffixes."""
    names = set()

    def add(base, with_s=False):
        for c in CONDITIONS:
            names.add(base + c)
            if with_s:
                names.add(base + "s" + c)
                names.add(base + c + "s")

    for op in ["and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "orr", "mov", "bic", "mvn",
               "lsl", "lsr", "asr", "ror", "rrx", "mul", "mla", "umull", "umlal", "smull",
               "smlal"]:
        add(op, with_s=True)
    for op in ["tst", "teq", "cmp", "cmn", "b", "bl", "adr", "swp", "swpb", "mrs", "msr", "svc",
               "swi", "cdp", "ldc", "ldcl", "stc", "stcl", "mcr", "mrc", "push", "pop",
               "ldr", "str", "ldrb", "strb", "ldrt", "strt", "ldrbt", "strbt", "ldrh", "strh",
               "ldrsb", "ldrsh"]:
        add(op)
    for op in ["ldm", "stm"]:
        for mode in ["", "ia", "ib", "da", "db", "fd", "fa", "ed", "ea"]:
            for c in CONDITIONS:
                names.add(op + mode + c)
                names.add(op + c + mode)
    return names


ARMV4 = armv4_mnemonics()
# Status registers that ARMv4's MRS and MSR reach (not the banked registers
# of the virtualization extensions).
PSR_OPERAND = re.compile(r"^(cpsr|spsr|apsr)(_\w+)?$", re.I)

# Words of the virtualization extensions (include/asm.h writes them as .inst),
# allowed only in the routines that run them after a mode test found HYP
# mode, each as a pattern of "mnemonic operands".
HYP_WORDS = {
    "boot_entry": [r"msr ELR_hyp, r\d+", r"eret"],
    "handover_to_kernel": [r"hvc #?0"],
    "hyp_mode_init": [r"isb sy"],
    "hyp_call_set_vector_base": [r"hvc #?0"],
    "hyp_call_jump": [r"hvc #?0"],
    "hyp_trap_dispatch": [r"eret(eq)?"],
    "hyp_mmu_off_and_jump": [r"isb sy"],
}

# Instructions outside ARMv4 in the linked libfdt (Debian's ARMv5TE build,
# linked as it is) that the road keeps off. Each is accepted only where it
# stands: in the named routine, right behind the named instruction, in a
# block that is entered by branches alone (the instruction before the block
# never falls through), each of those branches within three instructions of
# the named test. Entry: (instruction, instruction before it, test, why).
KEPT_OFF = {
    "fdt_ro_probe_": [
        ("bx lr", "mvn r0, #18", "tst r0, #7",
         "the return of libfdt's refusal of a tree that is not 8-byte aligned (-FDT_ERR_ALIGNMENT);"
         " dt_pick_memory_start refuses such a tree before any libfdt call"),
    ],
}

# The boot loader's way in. uefi_handover_entry, the EFI stub's way into the
# same code, runs only on the UEFI road (ARMv7 firmware) and is no root: what
# it shares with the boot-loader road (prepare_and_unpack on) is reached from
# boot_entry.
DEFAULT_ROOTS = ["boot_entry"]


class Routine:
    def __init__(self, name, start, size, kind):
        self.name, self.start, self.size, self.kind = name, start, size, kind

    @property
    def end(self):
        return self.start + self.size


def read_symbols(readelf, elf):
    """Sized FUNC and OBJECT symbols, the NOTYPE labels and the mapping symbols
    ($a, $t, $d) of the ELF."""
    out = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    routines, labels, thumb, mapping = {}, {}, set(), []
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(":") or f[1] == "Value":
            continue
        value, size, kind, name = int(f[1], 16), int(f[2], 0), f[3], f[7]
        if name.startswith("$"):
            if name[1:2] in ("a", "t", "d"):
                mapping.append((value, name[1]))
                if name[1] == "t":
                    thumb.add(value)
            continue
        if kind in ("FUNC", "OBJECT") and size > 0:
            if value & 1:
                thumb.add(value & ~1)
            routines[name] = Routine(name, value & ~1, size, kind)
        elif kind == "NOTYPE":
            labels[name] = value
    mapping.sort()
    return routines, labels, thumb, mapping


def read_relocations(readelf, elf):
    """(offset, type, symbol) of every relocation the link kept (ld -q)."""
    return [(off, rtype, name) for section, off, rtype, value, name, _ in elf_relocations(readelf, elf)
            if value is not None and name and not section.startswith(".rel.debug")]


LINE = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{4}(?: [0-9a-f]{4})?|[0-9a-f]{8})\s+(\S+)\s*(.*)$")


def code_sections(readelf, elf):
    """(name, address) of the ELF's executable sections."""
    out = subprocess.run([readelf, "-SW", elf], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+PROGBITS\s+([0-9a-f]{8})\s+\S+\s+\S+\s+\S+\s+(\S+)",
                     line)
        if m and "X" in m.group(3):
            found.append((m.group(1), int(m.group(2), 16)))
    return found


def disassemble(objdump, objcopy, readelf, elf):
    """{address: (raw hex, mnemonic, operands)} for every word of the
    executable sections, each decoded as an A32 instruction: which of them
    are code is the mapping symbols' business (mapping_state), not objdump's
    guess."""
    items = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, addr in code_sections(readelf, elf):
            raw = os.path.join(tmp, "section.bin")
            subprocess.run([objcopy, "-O", "binary", "--only-section=" + name, elf, raw],
                           check=True)
            out = subprocess.run([objdump, "-D", "-w", "-b", "binary", "-marm", "-EL",
                                  "--adjust-vma=0x%x" % addr, raw],
                                 check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                m = LINE.match(line)
                if m:
                    ops = m.group(4).split("@")[0].split(";")[0].strip()
                    items[int(m.group(1), 16)] = (m.group(2), m.group(3), ops)
    return items


def mapping_state(mapping, addr):
    """'a' (A32 code), 't' (Thumb code) or 'd' (data) at addr, from the
    mapping symbols; code when none precedes it."""
    i = bisect.bisect_right(mapping, (addr, "~")) - 1
    return mapping[i][1] if i >= 0 else "a"


def why_not_armv4(raw, mnemonic, ops):
    """None for an ARMv4 instruction, else the reason it is not one."""
    if len(raw) != 8:
        return "Thumb code"
    word = int(raw, 16)
    if mnemonic == "nop":
        # mov r0, r0 is ARMv4's no-op; the hint form is ARMv6K.
        return None if word & 0x0fffffff == 0x01a00000 else "hint instruction (ARMv6K)"
    if word >> 28 == 0xf:
        return "unconditional instruction space (ARMv5 and later)"
    if mnemonic not in ARMV4:
        return "not an ARMv4 instruction"
    if mnemonic.startswith(("msr", "mrs")):
        regs = [o.strip() for o in ops.split(",")]
        psr = regs[0] if mnemonic.startswith("msr") else regs[-1]
        if not PSR_OPERAND.match(psr):
            return "banked register (virtualization extensions)"
    return None


def is_unconditional_exit(raw, mnemonic, ops):
    """True when the instruction never falls through to the next one."""
    if mnemonic in ("b", "bal"):
        return True
    if mnemonic in ("mov", "movs") and ops.startswith("pc,"):
        return True
    if mnemonic in ("pop", "ldm", "ldmia", "ldmfd") and "pc" in ops:
        return True
    if mnemonic == "ldr" and ops.startswith("pc,"):
        return True
    if mnemonic in ("eret", "bx"):
        return True
    if mnemonic in ("add", "sub") and ops.startswith("pc,"):
        return True
    return False


def pc_relative_target(addr, mnemonic, ops):
    """Target of an add/sub rX, pc, #imm (adr), else None."""
    m = re.match(r"^(add|sub|adr)$", mnemonic)
    if not m:
        return None
    if mnemonic == "adr":
        t = re.match(r"^\w+, (?:0x)?([0-9a-f]+)$", ops)
        return int(t.group(1), 16) if t else None
    t = re.match(r"^\w+, pc, #(-?\d+)$", ops)
    if not t:
        return None
    imm = int(t.group(1))
    return addr + 8 + (imm if mnemonic == "add" else -imm)


class Walk:
    def __init__(self, routines, labels, thumb, mapping, relocs, items, hyp_words,
                 kept_off=None):
        self.kept_off = kept_off or {}
        self.notes = []
        self.routines = routines
        self.mapping = mapping
        self.by_start = sorted(routines.values(), key=lambda r: (r.start, r.kind != "FUNC"))
        self.labels = labels
        self.thumb = thumb
        self.relocs = relocs
        self.items = items
        self.hyp_words = hyp_words
        self.parent = {}
        self.faults = []

    def containing(self, addr):
        best = None
        for r in self.by_start:
            if r.start <= addr < r.end:
                if best is None or r.start > best.start:
                    best = r
        return best

    def resolve(self, name):
        if name in self.routines:
            return self.routines[name]
        if name in self.labels:
            return self.containing(self.labels[name])
        return None

    def text(self, addr):
        """"mnemonic operands" of the word at addr, or None."""
        if addr not in self.items:
            return None
        _raw, mnemonic, ops = self.items[addr]
        return "%s %s" % (mnemonic, ops) if ops else mnemonic

    def is_kept_off(self, r, addr, mnemonic, ops):
        """True when the instruction at addr is a KEPT_OFF entry of routine r
        in the place the entry describes (see KEPT_OFF)."""
        here = self.text(addr)
        for insn, before, test, why in self.kept_off.get(r.name, []):
            if here != insn or self.text(addr - 4) != before:
                continue
            prev = self.items.get(addr - 8)
            if prev is None or not is_unconditional_exit(*prev):
                continue
            block = addr - 4
            branches = [a for a in range(r.start, r.end, 4)
                        if a in self.items and re.match(r"^b(%s)$" % "|".join(CONDITIONS[1:]),
                                                        self.items[a][1])
                        and re.match(r"^(?:0x)?%x$" % block, self.items[a][2])]
            if branches and all(any(self.text(b - 4 * k) == test for k in (1, 2, 3))
                                for b in branches):
                self.notes.append("kept off: %s+0x%x (0x%x): %s: %s"
                                  % (r.name, addr - r.start, addr, insn, why))
                return True
        return False

    def chain(self, name):
        out = [name]
        while out[-1] in self.parent and self.parent[out[-1]] is not None:
            out.append(self.parent[out[-1]])
        return " <- ".join(out)

    def run(self, roots):
        todo = []
        for name in roots:
            r = self.resolve(name)
            if r is None:
                self.faults.append("root %s is not in the ELF" % name)
                continue
            if r.name not in self.parent:
                self.parent[r.name] = None
                todo.append(r)
        while todo:
            r = todo.pop()
            for t in self.visit(r):
                if t.name not in self.parent:
                    self.parent[t.name] = r.name
                    todo.append(t)
        return set(self.parent)

    def visit(self, r):
        targets = []
        allowed = [re.compile(p + "$") for p in self.hyp_words.get(r.name, [])]
        last = None
        for addr in range(r.start, r.end, 2):
            if addr not in self.items:
                continue
            raw, mnemonic, ops = self.items[addr]
            state = mapping_state(self.mapping, addr)
            if state == "d" or mnemonic.startswith("."):
                last = None
                continue
            last = (raw, mnemonic, ops)
            why = "Thumb code" if state == "t" else why_not_armv4(raw, mnemonic, ops)
            if why and any(a.match("%s %s" % (mnemonic, ops) if ops else mnemonic)
                           for a in allowed):
                why = None
            if why and self.is_kept_off(r, addr, mnemonic, ops):
                why = None
            if why:
                shown = "word %s" % raw if state == "t" else self.text(addr)
                self.faults.append("%s+0x%x (0x%x): %s: %s\n      reached as %s"
                                   % (r.name, addr - r.start, addr, shown, why,
                                      self.chain(r.name)))
            if re.match(r"^bl?(%s)$" % "|".join(CONDITIONS[1:] + [""]), mnemonic):
                m = re.match(r"^(?:0x)?([0-9a-f]+)$", ops)
                if m:
                    targets.append(int(m.group(1), 16))
            t = pc_relative_target(addr, mnemonic, ops)
            if t is not None:
                targets.append(t)
        for off, _rtype, sym in self.relocs:
            if r.start <= off < r.end:
                t = self.resolve(sym)
                if t is not None and t is not r:
                    targets.append(t.start)
        out = []
        for t in targets:
            c = self.containing(t)
            if c is not None and c is not r and (c.kind == "FUNC" or c.start == t):
                out.append(c)
        if last is not None and not is_unconditional_exit(*last):
            nxt = self.containing(r.end)
            if nxt is not None and nxt.start == r.end:
                out.append(nxt)
        return out


def table_roots(relocs, routines, labels, table):
    """Routines whose addresses the global table holds (its relocations)."""
    if table not in labels and table not in routines:
        return []
    lo = labels.get(table, routines[table].start if table in routines else None)
    hi = labels.get(table + "_end")
    if hi is None:
        return []
    return [sym for off, _t, sym in relocs
            if lo <= off < hi and sym in routines and routines[sym].kind == "FUNC"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--objcopy", default="arm-none-eabi-objcopy")
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--root", action="append", help="walk from this routine (repeatable)")
    ap.add_argument("--expect", action="append", default=[],
                    help="this routine must be reached (repeatable)")
    ap.add_argument("--no-hyp-words", action="store_true")
    ap.add_argument("--list", action="store_true", help="print the reached routines")
    args = ap.parse_args()

    routines, labels, thumb, mapping = read_symbols(args.readelf, args.elf)
    relocs = read_relocations(args.readelf, args.elf)
    items = disassemble(args.objdump, args.objcopy, args.readelf, args.elf)
    roots = args.root or DEFAULT_ROOTS + table_roots(relocs, routines, labels, "startup_got")
    walk = Walk(routines, labels, thumb, mapping, relocs, items,
                {} if args.no_hyp_words else HYP_WORDS, KEPT_OFF)
    reached = walk.run(roots)
    for name in args.expect:
        if name not in reached:
            walk.faults.append("%s is not reached from %s" % (name, ", ".join(roots)))
    if args.list:
        for name in sorted(reached, key=lambda n: walk.routines[n].start if n in walk.routines else 0):
            print("reached: %s" % name)
    for n in walk.notes:
        print(n)
    for f in walk.faults:
        print("FAIL: " + f)
    print("boot-loader road: %d routines reached from %s; %s"
          % (len(reached), ", ".join(roots),
             "all ARMv4" if not walk.faults else "%d faults" % len(walk.faults)))
    return 1 if walk.faults else 0


if __name__ == "__main__":
    sys.exit(main())
