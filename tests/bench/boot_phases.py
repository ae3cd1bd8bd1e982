#!/usr/bin/env python3
"""Where the guest's instructions go while the image boots a kernel: QEMU's
virt board, cortex-a15, -icount shift=0, the kernel given with -kernel (the
boot-loader road), from boot_entry to the kernel's first instruction.

Method. Under -icount shift=0 the guest executes one instruction per
nanosecond of virtual time, and the generic timer's virtual counter CNTVCT
counts that time at CNTFRQ (62.5 MHz on virt: 16 instructions a tick). QEMU
starts stopped under its gdbstub; gdb breakpoints mark the phase boundaries:
  - boot_entry and the kernel's entry (RAM + 0x8000): the whole boot;
  - the self-move: the instruction before check_placement's copy loop and the
    one behind it;
  - entry and return of the cache routines (cache_enable_for_cpu,
    cache_clean_for_cpu, cache_disable_for_cpu), of unpack_kernel_image and,
    inside it, of decode_lzma_symbols (the LZMA symbol loop), the CRC-32
    routines, the branch filter's conversion and the byte moves.
At every stop the counter is read by running one instruction
(mrrc p15, 1, r0, r1, c14) from a scratch word high in RAM, after which r0,
r1 and pc are put back; that instruction is the only one the method adds to
the guest, and it is counted out. The boundaries inside the moved copy are
set once the copy is entered (the move's distance is read at its jump).

    boot_phases.py --image IMG --elf ELF [--json FILE] [--timeout S]

Prints one line per phase (instructions, share of the total, instructions per
output byte) and the totals; --json writes the same figures. Needs
qemu-system-arm and gdb-multiarch; runs in about a minute. BOOT_PHASES_TRACE=1
in the environment prints every stop (to stderr).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu"))
from qemu_run import free_port  # noqa: E402  (one port finder for the QEMU scripts)

RAM = 0x40000000
LOAD = RAM + 0x10000          # where QEMU's loader puts a raw -kernel image
KERNEL_ENTRY = RAM + 0x8000
SCRATCH = RAM + 0x0FF00000    # probe word: in the cacheable (executable) 256 MiB window
MRRC_CNTVCT_R0_R1 = 0xEC510F1E
BRANCH_TO_SELF = 0xEAFFFFFE
TICK_INSNS = 16               # 10^9 / 62.5 MHz

# Functions timed from entry to return, by phase. A routine missing from the
# image is skipped (the CRC-32 and filter routines have changed names before).
TIMED = {
    "lzma_loop": ["decode_lzma_symbols"],
    "crc32": ["crc32_accumulate", "build_crc32_table", "build_crc32_fold_tables"],
    "branch_filter": ["restore_arm_bl_offsets"],
    # The one-shot conversion with the block check in the same pass.
    "filter_and_crc32": ["restore_arm_bl_offsets_crc32"],
    "byte_moves": ["memmove", "memcpy"],
    "cache": ["cache_enable_for_cpu", "cache_clean_for_cpu", "cache_disable_for_cpu"],
    "unpack": ["unpack_kernel_image"],
}


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    syms = {}
    for line in out.splitlines():
        m = re.match(r"([0-9a-f]+) [TtW] ([A-Za-z_][A-Za-z0-9_]*)(\(|$)", line)
        if m:
            syms.setdefault(m.group(2), int(m.group(1), 16))
    return syms


def move_marks(elf, syms):
    """Addresses (link) of the instruction before the copy loop, the one
    behind it and the jump into the copy, from check_placement's code."""
    out = subprocess.run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", elf],
                         capture_output=True, text=True, check=True).stdout
    body = out.split("<check_placement>:", 1)[1].split("\n\n", 1)[0]
    insns = [(int(m.group(1), 16), m.group(2).strip())
             for m in re.finditer(r"^\s*([0-9a-f]+):\s*(.*)$", body, re.M)]
    for i, (addr, text) in enumerate(insns):
        if text.startswith("ldmdb") and i > 0:
            loop_before = insns[i - 1][0]
            loop_after = next(a for a, t in insns[i:] if t.startswith("bhi")) + 4
            jump = next(a for a, t in insns[i:] if re.match(r"mov\s+pc, r0", t))
            return loop_before, loop_after, jump
    raise SystemExit("boot_phases: no copy loop in check_placement")


def gdb_side(cfg):
    import gdb  # noqa: only inside gdb

    def reg(name):
        return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF

    inferior = gdb.selected_inferior()
    probe = (MRRC_CNTVCT_R0_R1.to_bytes(4, "little") + BRANCH_TO_SELF.to_bytes(4, "little"))
    inferior.write_memory(SCRATCH, probe)

    # The probe runs to a breakpoint on the branch behind it (continuing
    # rather than single-stepping, which would make QEMU drop its translated
    # code at every probe).
    breakpoints = {}
    probe_stop = gdb.Breakpoint("*0x%x" % (SCRATCH + 4), internal=True)

    def ticks():
        r0, r1, pc = reg("r0"), reg("r1"), reg("pc")
        gdb.execute("set $pc = %d" % SCRATCH)
        gdb.execute("continue", to_string=True)
        if reg("pc") != SCRATCH + 4:
            raise RuntimeError("probe stopped at 0x%x" % reg("pc"))
        value = (reg("r1") << 32) | reg("r0")
        gdb.execute("set $r0 = %d" % r0)
        gdb.execute("set $r1 = %d" % r1)
        gdb.execute("set $pc = %d" % pc)
        # Back at a breakpoint that gdb no longer counts as the one it
        # stopped at: step its instruction with it out of the way, or the
        # next continue would report it again at once.
        here = [breakpoints[pc][0]] if pc in breakpoints else []
        for bp in here:
            bp.enabled = False
        gdb.execute("stepi", to_string=True)
        for bp in here:
            bp.enabled = True
        return value

    probes = [0]

    def now():
        # Each probe adds one instruction to the guest's count; take it out.
        t = ticks() * TICK_INSNS - probes[0]
        probes[0] += 1
        return t

    def brk(addr, kind, name):
        if addr in breakpoints:
            return
        bp = gdb.Breakpoint("*0x%x" % addr, internal=True)
        breakpoints[addr] = (bp, kind, name)

    def drop_all():
        for bp, _, _ in breakpoints.values():
            bp.delete()
        breakpoints.clear()

    syms = cfg["syms"]

    def arm_functions(delta):
        for phase, names in TIMED.items():
            for name in names:
                if name in syms:
                    brk(syms[name] + delta, "entry", (phase, name))

    base = cfg["load"]
    brk(base + syms["boot_entry"], "start", None)
    brk(base + cfg["loop_before"], "move_start", None)
    brk(base + cfg["loop_after"], "move_end", None)
    brk(base + cfg["jump"], "jump", None)
    brk(KERNEL_ENTRY, "kernel", None)
    arm_functions(base)

    totals = {phase: 0 for phase in TIMED}
    totals["self_move"] = 0
    calls = {phase: 0 for phase in TIMED}
    open_calls = {}   # return address -> (phase, entry time, sp)
    start = None
    move_t = None
    end = None
    gdb.execute("set breakpoint pending off")
    stops = 0
    trace = os.environ.get("BOOT_PHASES_TRACE")
    while True:
        gdb.execute("continue", to_string=True)
        pc = reg("pc")
        stops += 1
        if trace:
            sys.stderr.write("stop %d at 0x%x sp 0x%x\n" % (stops, pc, reg("sp")))
        if pc in open_calls and open_calls[pc][2] == reg("sp"):
            phase, t0, _ = open_calls.pop(pc)
            totals[phase] += now() - t0
            if breakpoints.get(pc, (None, "return"))[1] == "return":
                breakpoints.pop(pc)[0].delete()
        if pc not in breakpoints:
            continue
        _, kind, name = breakpoints[pc]
        if kind == "start":
            start = now()
        elif kind == "move_start":
            move_t = now()
        elif kind == "move_end":
            totals["self_move"] += now() - move_t
        elif kind == "jump":
            # Into the moved copy: the boundaries move with it, and those left
            # behind would lie in the kernel's memory.
            base += reg("r0") - (base + syms["check_placement"])
            drop_all()
            brk(KERNEL_ENTRY, "kernel", None)
            arm_functions(base)
        elif kind == "kernel":
            end = now()
            break
        elif kind == "entry":
            phase, fname = name
            # Nested timed calls (a byte move inside the unpack) count in both.
            # lr and sp as at the call: the probe steps the first instruction.
            ret = reg("lr") & ~1
            sp = reg("sp")
            t0 = now()
            if ret not in open_calls:
                open_calls[ret] = (phase, t0, sp)
                calls[phase] += 1
                brk(ret, "return", None)
    result = {"total": end - start, "phases": totals, "calls": calls}
    with open(cfg["out"], "w") as f:
        json.dump(result, f)
    gdb.execute("kill")


def image_output_size(image, syms):
    """The size word: the kernel's size as the image announces it."""
    with open(image, "rb") as f:
        f.seek(syms["unpacked_size_word"])
        return int.from_bytes(f.read(4), "little")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--json", help="write the figures here too")
    ap.add_argument("--timeout", type=float, default=600)
    args = ap.parse_args()

    syms = symbols(args.elf)
    loop_before, loop_after, jump = move_marks(args.elf, syms)
    out_bytes = image_output_size(args.image, syms)
    work = tempfile.mkdtemp(prefix="boot-phases-")
    cfg = {"syms": syms, "load": LOAD, "loop_before": loop_before, "loop_after": loop_after,
           "jump": jump, "out": os.path.join(work, "result.json")}
    cfg_path = os.path.join(work, "cfg.json")
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)
    port = free_port()
    qemu = subprocess.Popen(
        ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1G", "-display", "none",
         "-nic", "none", "-monitor", "none", "-serial", "none", "-icount", "shift=0",
         "-semihosting-config", "enable=on,target=native", "-kernel", args.image,
         "-gdb", "tcp:127.0.0.1:%d" % port, "-S"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        gdb_script = os.path.join(work, "run.gdb")
        with open(gdb_script, "w") as f:
            f.write("set architecture arm\nset pagination off\nset confirm off\n"
                    "target remote 127.0.0.1:%d\n"
                    "python import sys, json; sys.path.insert(0, %r); import boot_phases; "
                    "boot_phases.gdb_side(json.load(open(%r)))\n"
                    % (port, os.path.dirname(os.path.abspath(__file__)), cfg_path))
        run = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-x", gdb_script],
                             stdout=subprocess.PIPE, text=True, timeout=args.timeout)
        if not os.path.exists(cfg["out"]):
            sys.stderr.write(run.stdout[-3000:])
            raise SystemExit("boot_phases: the gdb side gave no result")
    finally:
        qemu.kill()
        qemu.wait()
    with open(cfg["out"]) as f:
        res = json.load(f)

    total = res["total"]
    ph = res["phases"]
    # unpack_kernel_image holds the decoder's phases; what else it runs is
    # the decoder's rest (container, chunk parser, model resets, tables).
    inside = (ph["lzma_loop"] + ph["crc32"] + ph["branch_filter"] + ph["filter_and_crc32"] +
              ph["byte_moves"])
    rows = [
        ("lzma_loop", ph["lzma_loop"]),
        ("crc32", ph["crc32"]),
        ("branch_filter", ph["branch_filter"]),
        ("filter_and_crc32", ph["filter_and_crc32"]),
        ("byte_moves", ph["byte_moves"]),
        ("decoder_rest", ph["unpack"] - inside),
        ("cache", ph["cache"]),
        ("self_move", ph["self_move"]),
    ]
    rows.append(("other", total - sum(v for _, v in rows)))
    print("boot phases, %s: %d output bytes" % (os.path.basename(args.image), out_bytes))
    print("%-16s %14s %8s %10s %7s" % ("phase", "instructions", "share", "per byte", "calls"))
    for name, v in rows:
        print("%-16s %14d %7.2f%% %10.3f %7s" % (name, v, 100.0 * v / total, v / out_bytes,
                                                 res["calls"].get(name, "")))
    outside = total - ph["lzma_loop"]
    print("%-16s %14d %7.2f%% %10.3f" % ("total", total, 100.0, total / out_bytes))
    print("outside the LZMA symbol loop: %.2f%% (%d instructions)" % (100.0 * outside / total, outside))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"output_bytes": out_bytes, "total": total,
                       "per_byte": total / out_bytes,
                       "outside_share": outside / total,
                       "phases": dict(rows)}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
