"""A small A32 interpreter for the start-up routines of the processor table
and the HYP stub.

It runs the assembled code word by word and records every CP15 operation in
order, every load and store, and the HVC/ERET mode changes, so that a test
can compare the exact maintenance sequence of each method, the page
directory it writes and the registers it keeps. Only the instruction forms
that the start-up code uses are implemented; anything else stops the run.
"""

MASK = 0xffffffff
MODE_SVC = 0x13
MODE_HYP = 0x1a
MODE_USR = 0x10


class Stop(Exception):
    pass


def ror(v, n):
    n &= 31
    return ((v >> n) | (v << (32 - n))) & MASK if n else v


def cp_name(opc1, crn, crm, opc2):
    base = "c%d,c%d,%d" % (crn, crm, opc2)
    return base if opc1 == 0 else "%d:%s" % (opc1, base)


class CP15:
    """System registers: reads return the configured value (0 when none),
    writes are stored; every access is logged. c7/c8 operations only log."""

    def __init__(self, values=None, on_write=None, on_read=None):
        self.values = dict(values or {})
        self.log = []          # ("mcr"|"mrc", name, value)
        self.on_write = on_write
        self.on_read = on_read

    def read(self, name):
        if self.on_read:
            v = self.on_read(self, name)
            if v is not None:
                self.log.append(("mrc", name, v))
                return v
        v = self.values.get(name, 0)
        self.log.append(("mrc", name, v))
        return v

    def write(self, name, value):
        self.log.append(("mcr", name, value))
        if self.on_write and self.on_write(self, name, value):
            return
        self.values[name] = value

    def ops(self):
        """The CP15 writes and operations in order (reads left out), except
        the test-and-clean read, which is an operation."""
        out = []
        for kind, name, value in self.log:
            if kind == "mcr" or name == "c7,c14,3":
                out.append((name, value))
        return out


class Machine:
    def __init__(self, image, base, cp15, mode=MODE_SVC):
        self.code = bytes(image)
        self.base = base
        self.cp = cp15
        self.r = [0] * 16
        self.n = self.z = self.c = self.v = False
        self.mode = mode
        self.cpsr_rest = 0xc0          # I and F masked
        self.spsr_hyp = 0
        self.elr_hyp = 0
        self.spsr = {}                 # mode -> SPSR of the banked modes but HYP
        self.hooks = {}                # address -> function(machine), run before the word there
        self.svc_handler = None        # function(machine, number)
        self.mem = {}                  # address -> word, for stores
        self.loads = []
        self.stores = []
        self.events = []               # ("hvc", from_mode) / ("eret",)
        self.steps = 0

    # -- memory ---------------------------------------------------------
    def in_code(self, a):
        return self.base <= a < self.base + len(self.code)

    def word(self, a):
        if a & 3:
            raise Stop("unaligned access at 0x%08x" % a)
        if a in self.mem:
            return self.mem[a]
        if self.in_code(a):
            o = a - self.base
            return int.from_bytes(self.code[o:o + 4].ljust(4, b"\0"), "little")
        return 0

    def load(self, a):
        self.loads.append(a)
        return self.word(a)

    def store(self, a, v):
        if a & 3:
            raise Stop("unaligned store at 0x%08x" % a)
        self.stores.append(a)
        self.mem[a] = v & MASK

    # -- state ----------------------------------------------------------
    def cpsr(self):
        return ((self.n << 31) | (self.z << 30) | (self.c << 29) | (self.v << 28)
                | self.cpsr_rest | self.mode)

    def set_cpsr(self, v):
        self.n, self.z, self.c, self.v = [bool(v >> b & 1) for b in (31, 30, 29, 28)]
        self.mode = v & 0x1f
        self.cpsr_rest = v & 0x0fffffe0

    def read_spsr(self):
        if self.mode == MODE_HYP:
            return self.spsr_hyp
        if self.mode in (MODE_USR, 0x1f):
            raise Stop("SPSR read in a mode without one")
        return self.spsr.get(self.mode, 0)

    def write_psr(self, to_spsr, fields, v):
        mask = sum(0xff << (8 * i) for i in range(4) if fields >> i & 1)
        if to_spsr:
            if self.mode in (MODE_USR, 0x1f):
                raise Stop("SPSR written in a mode without one")
            old = self.read_spsr()
            new = (old & ~mask | v & mask) & MASK
            if self.mode == MODE_HYP:
                self.spsr_hyp = new
            else:
                self.spsr[self.mode] = new
        else:
            if self.mode == MODE_USR:
                mask &= 0xff000000
            if self.mode == MODE_HYP and mask & 0xff and (v & 0x1f) != MODE_HYP:
                raise Stop("mode change by msr in HYP mode")
            self.set_cpsr((self.cpsr() & ~mask | v & mask) & MASK)

    def cond(self, c):
        n, z, cf, v = self.n, self.z, self.c, self.v
        return [z, not z, cf, not cf, n, not n, v, not v, cf and not z, not cf or z,
                n == v, n != v, not z and n == v, z or n != v, True, False][c]

    def reg(self, i, pc):
        return (pc + 8) & MASK if i == 15 else self.r[i]

    # -- operands -------------------------------------------------------
    def shifter(self, w, pc):
        if w >> 25 & 1:
            rot = (w >> 8 & 0xf) * 2
            val = ror(w & 0xff, rot)
            return val, (val >> 31 == 1) if rot else self.c
        rm = self.reg(w & 0xf, pc)
        typ = w >> 5 & 3
        if w >> 4 & 1:
            amt = self.r[w >> 8 & 0xf] & 0xff
            if amt == 0:
                return rm, self.c
        else:
            amt = w >> 7 & 0x1f
            if amt == 0:
                if typ == 0:
                    return rm, self.c
                if typ in (1, 2):
                    amt = 32
                else:  # rrx
                    return ((self.c << 31) | (rm >> 1)), bool(rm & 1)
        if typ == 0:
            if amt >= 32:
                return 0, bool(rm & 1) if amt == 32 else False
            return (rm << amt) & MASK, bool(rm >> (32 - amt) & 1)
        if typ == 1:
            if amt >= 32:
                return 0, bool(rm >> 31) if amt == 32 else False
            return rm >> amt, bool(rm >> (amt - 1) & 1)
        if typ == 2:
            if amt >= 32:
                return (MASK if rm >> 31 else 0), bool(rm >> 31)
            s = rm - (1 << 32) if rm >> 31 else rm
            return (s >> amt) & MASK, bool(s >> (amt - 1) & 1)
        amt &= 31
        val = ror(rm, amt)
        return val, bool(val >> 31)

    # -- execution ------------------------------------------------------
    def run(self, pc, stop_at, limit=400000):
        """Runs from pc until it reaches one of the addresses in stop_at;
        returns that address. Stops on a branch to itself."""
        self.r[15] = pc
        while True:
            pc = self.r[15]
            if pc in stop_at:
                return pc
            hook = self.hooks.get(pc)
            if hook:
                hook(self)
                if self.r[15] != pc:       # the hook returned for the routine
                    continue
            self.steps += 1
            if self.steps > limit:
                raise Stop("step limit at 0x%08x" % pc)
            if not self.in_code(pc):
                raise Stop("pc outside the code: 0x%08x" % pc)
            w = self.word(pc)
            self.r[15] = (pc + 4) & MASK
            self.execute(w, pc)

    def write_reg(self, rd, v):
        self.r[rd] = v & MASK
        if rd == 15:
            self.r[15] &= ~3 & MASK

    def execute(self, w, pc):
        c = w >> 28
        if c == 0xf:
            if w == 0xf57ff06f:
                self.cp.log.append(("mcr", "isb-instruction", 0))
                return
            raise Stop("unconditional-space word 0x%08x at 0x%08x" % (w, pc))
        if not self.cond(c):
            return
        if w >> 24 & 0xf == 0xf:           # svc: served by svc_handler (a stand-in monitor)
            self.events.append(("svc", w & 0xffffff, self.r[0], self.mode))
            if not self.svc_handler:
                raise Stop("svc without a handler at 0x%08x" % pc)
            self.svc_handler(self, w & 0xffffff)
            return
        # branch
        if w >> 25 & 7 == 5:
            off = w & 0xffffff
            if off >> 23:
                off -= 1 << 24
            target = (pc + 8 + (off << 2)) & MASK
            if w >> 24 & 1:
                self.r[14] = (pc + 4) & MASK
            if target == pc:
                raise Stop("loop at 0x%08x" % pc)
            self.r[15] = target
            return
        if w & 0x0ffffff0 == 0x012fff10:   # bx
            self.r[15] = self.r[w & 0xf] & ~1 & MASK
            return
        if w & 0x0ff000f0 == 0x01400070:   # hvc
            self.events.append(("hvc", self.mode))
            self.spsr_hyp = self.cpsr()
            self.elr_hyp = (pc + 4) & MASK
            vec = 0x14 if self.mode != MODE_HYP else 0x08
            self.mode = MODE_HYP
            self.r[15] = (self.cp.values.get("4:c12,c0,0", 0) + vec) & MASK
            return
        if w & 0x0fffffff == 0x0160006e:   # eret
            if self.mode != MODE_HYP:
                raise Stop("eret outside HYP mode")
            self.events.append(("eret",))
            self.set_cpsr(self.spsr_hyp)
            self.r[15] = self.elr_hyp
            return
        if w & 0x0fbf0fff == 0x010f0000:   # mrs rd, cpsr / spsr
            self.write_reg(w >> 12 & 0xf, self.read_spsr() if w >> 22 & 1 else self.cpsr())
            return
        if w & 0x0ffffff0 == 0x012ef300:   # msr ELR_hyp, rn
            if self.mode != MODE_HYP:
                raise Stop("ELR_hyp written outside HYP mode")   # the form used runs in HYP only
            self.elr_hyp = self.r[w & 0xf]
            return
        if w & 0x0fb0fff0 == 0x0120f000:   # msr cpsr_<fields> / spsr_<fields>, rm
            self.write_psr(w >> 22 & 1, w >> 16 & 0xf, self.r[w & 0xf])
            return
        if w >> 24 & 0xf == 0xe and w >> 4 & 1:   # mrc/mcr
            if w >> 8 & 0xf != 15:
                raise Stop("coprocessor %d" % (w >> 8 & 0xf))
            name = cp_name(w >> 21 & 7, w >> 16 & 0xf, w & 0xf, w >> 5 & 7)
            rt = w >> 12 & 0xf
            if w >> 20 & 1:
                v = self.cp.read(name)
                if rt == 15:
                    self.n, self.z, self.c, self.v = [bool(v >> b & 1) for b in (31, 30, 29, 28)]
                else:
                    self.write_reg(rt, v)
            else:
                self.cp.write(name, self.reg(rt, pc))
            return
        if w >> 25 & 7 == 4:               # ldm/stm
            if w >> 22 & 1:
                raise Stop("ldm/stm with the S bit 0x%08x" % w)
            p, u, wb, ld = w >> 24 & 1, w >> 23 & 1, w >> 21 & 1, w >> 20 & 1
            rn = w >> 16 & 0xf
            regs = [i for i in range(16) if w >> i & 1]
            n = len(regs)
            basev = self.r[rn]
            if u:                           # ia: from the base; ib: one word above it
                low = (basev + (4 if p else 0)) & MASK
            else:                           # db: n words below; da: ending at the base
                low = (basev - 4 * n + (0 if p else 4)) & MASK
            vals = {}
            for k, i in enumerate(regs):
                a = (low + 4 * k) & MASK
                if ld:
                    vals[i] = self.load(a)
                else:
                    self.store(a, self.reg(i, pc))
            if wb:
                self.r[rn] = (basev + 4 * n) & MASK if u else (basev - 4 * n) & MASK
            for i, v in vals.items():
                self.write_reg(i, v)
            return
        if w >> 26 & 3 == 1:               # ldr/str
            if w >> 25 & 1 and w >> 4 & 1:
                raise Stop("media instruction 0x%08x" % w)
            byte = w >> 22 & 1
            if byte and not w >> 20 & 1:
                raise Stop("byte store 0x%08x" % w)
            rn = w >> 16 & 0xf
            rd = w >> 12 & 0xf
            if w >> 25 & 1:
                off, _ = self.shifter(w & 0xfff, pc)   # register offset
            else:
                off = w & 0xfff
            p, u, wb, ld = w >> 24 & 1, w >> 23 & 1, w >> 21 & 1, w >> 20 & 1
            basev = self.reg(rn, pc)
            addr = (basev + off) & MASK if u else (basev - off) & MASK
            ea = addr if p else basev
            if ld and byte:
                self.loads.append(ea)
                v = self.word(ea & ~3) >> (8 * (ea & 3)) & 0xff
            elif ld:
                v = self.load(ea)
            else:
                self.store(ea, self.reg(rd, pc))
            if not p or wb:
                self.r[rn] = addr
            if ld:
                self.write_reg(rd, v)
            return
        if w >> 26 & 3 == 0:               # data processing
            if not (w >> 25 & 1) and w >> 4 & 1 and w >> 7 & 1:
                raise Stop("multiply/extra load-store 0x%08x" % w)
            op = w >> 21 & 0xf
            s = w >> 20 & 1
            if op in (8, 9, 10, 11) and not s:
                raise Stop("misc instruction 0x%08x at 0x%08x" % (w, pc))
            rn = self.reg(w >> 16 & 0xf, pc)
            rd = w >> 12 & 0xf
            b, sc = self.shifter(w, pc)
            carry, ovf = self.c, self.v
            if op in (0, 8):
                res = rn & b
            elif op in (1, 9):
                res = rn ^ b
            elif op in (2, 10):
                res = rn - b
                carry = rn >= b
                ovf = ((rn ^ b) & (rn ^ res)) >> 31 & 1
            elif op == 3:
                res = b - rn
                carry = b >= rn
                ovf = ((b ^ rn) & (b ^ res)) >> 31 & 1
            elif op in (4, 11):
                res = rn + b
                carry = res > MASK
                ovf = (~(rn ^ b) & (rn ^ res)) >> 31 & 1
            elif op == 12:
                res = rn | b
            elif op == 13:
                res = b
            elif op == 14:
                res = rn & ~b
            elif op == 15:
                res = ~b
            else:
                raise Stop("carry arithmetic 0x%08x" % w)
            res &= MASK
            if op in (0, 1, 8, 9, 12, 13, 14, 15):
                carry = sc
            if s:
                if rd == 15 and op not in (8, 9, 10, 11):
                    raise Stop("flag-setting write of pc")
                self.n = bool(res >> 31)
                self.z = res == 0
                self.c = bool(carry)
                self.v = bool(ovf)
            if op not in (8, 9, 10, 11):
                self.write_reg(rd, res)
            return
        raise Stop("unsupported word 0x%08x at 0x%08x" % (w, pc))
