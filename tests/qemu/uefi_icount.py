#!/usr/bin/env python3
"""Guest instructions and host time from the UEFI firmware's start of the
image (its PE entry point) to the kernel's entry, on QEMU's virt board with
-icount shift=0 and the 32-bit ARM UEFI firmware.

Method: under -icount shift=0 the generic timer counts guest instructions
(one per nanosecond of virtual time, so counter ticks x 10^9 / CNTFRQ). Two
gdbstub breakpoints mark the phases: at the PE entry point the script swaps in
two instructions (read CNTVCT into r0/r1, branch to itself), reads the count
and puts the original code back; at the kernel's entry (0x40008000) the test
kernel's own report gives the count there. The image's load address is found
first by a run that stops at the kernel's entry and looks for the image's code
in RAM (the firmware places it the same way on every run).

    uefi_icount.py IMAGE ELF [--append TEXT] [--initrd FILE] [--tpm] [--phases]

Prints one line: instructions, host seconds between the two breakpoints.

With --tpm the machine has a TPM 2.0 (a private swtpm for each run, stopped
by its PID); the firmware's hashing then runs in guest instructions, and
its waits for the TPM are polls whose number depends on the host.

With --phases the count is also read, the same way, at points between the
two (entries of the image's routines, and the return addresses they were
called with), and one more line per phase gives the instructions from one
point to the next:
  options+tables    PE entry to load_initial_ramdisk (command line, kernel
                    region, processor state, graphics, TPM log copy)
  initrd-load       load_initial_ramdisk to tpm_measure_range: the LoadFile2
                    lookup, sizing call, pages and the firmware's copy (only
                    with --initrd)
  initrd-measure    tpm_measure_range to its return: hashing and logging by
                    the firmware's TCG2 (or its absence) (only with --initrd)
  initrd-publish    back to publish_seed_table: the initrd table (only with
                    --initrd; without it, initrd-load covers the whole step)
  seed+dt+exit      publish_seed_table to uefi_handover_entry: seed, runtime
                    rule, memreserve, device tree, exit from boot services
  handover          uefi_handover_entry to unpack_kernel_image
  decompress        unpack_kernel_image to its return: the XZ decoder
  to-kernel         from there to the kernel's entry
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_run import Swtpm, free_port  # noqa: E402  (the harness's software TPM and ports)

CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
KERNEL_ENTRY = 0x40008000
MRRC_CNTVCT_R0_R1 = 0xec510f1e
BRANCH_TO_SELF = 0xeafffffe
# The same pair in Thumb state (the EFI stub is Thumb-2): the 32-bit MRRC as
# two halfwords in memory order, and two 16-bit branches to themselves.
THUMB_MRRC_CNTVCT_R0_R1 = 0x0f1eec51
THUMB_BRANCH_TO_SELF = 0xe7fee7fe


def swap_in_counter_read(at):
    """gdb commands: write the counter-read pair at AT (a gdb expression) in
    the instruction set the processor is in there (CPSR bit 5, T)."""
    return """if ($cpsr & 0x20)
set *(unsigned int *)({at}) = 0x{tmrrc:x}
set *(unsigned int *)({at} + 4) = 0x{tloop:x}
else
set *(unsigned int *)({at}) = 0x{mrrc:x}
set *(unsigned int *)({at} + 4) = 0x{loop:x}
end
""".format(at=at, mrrc=MRRC_CNTVCT_R0_R1, loop=BRANCH_TO_SELF, tmrrc=THUMB_MRRC_CNTVCT_R0_R1,
           tloop=THUMB_BRANCH_TO_SELF)


def symbol(elf, name):
    """A symbol's link address; a C++ routine by its name without arguments."""
    out = subprocess.run(["arm-none-eabi-nm", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and (parts[2] == name or parts[2].startswith(name + "(")):
            return int(parts[0], 16)
    raise SystemExit("uefi_icount: no symbol %s in %s" % (name, elf))


def count_at(label, where):
    """gdb commands: run to WHERE (an address expression), read the counter
    there with the swapped-in pair (read CNTVCT into r0/r1, branch to
    itself), put the code and registers back and go on from WHERE. Prints
    "COUNT label hi lo"."""
    return """hbreak *(({where}) & ~1)
continue
delete
set $at = $pc
set $w0 = *(unsigned int *)$at
set $w1 = *(unsigned int *)($at + 4)
set $r0save = $r0
set $r1save = $r1
set $lrsave = $lr
{swap}hbreak *($at + 4)
continue
delete
printf "COUNT {label} %u %u\\n", $r1, $r0
set *(unsigned int *)$at = $w0
set *(unsigned int *)($at + 4) = $w1
set $r0 = $r0save
set $r1 = $r1save
set $pc = $at
""".format(where=where, label=label, swap=swap_in_counter_read("$at"))


def phase_points(elf, base, with_initrd):
    """(label, gdb address expression, gdb commands run right after the
    count) for the points after the PE entry, in the order they are reached.
    A return point is the link register saved at the routine's entry (bit 0
    set for a return into Thumb code, cleared by count_at)."""
    at = lambda name: "0x%x" % (base + symbol(elf, name))
    points = [("load_initial_ramdisk", at("load_initial_ramdisk"), "")]
    if with_initrd:
        points += [("tpm_measure_range", at("tpm_measure_range"), "set $ret_tpm = $lrsave\n"),
                   ("tpm_measure_range_return", "$ret_tpm", "")]
    points += [("publish_seed_table", at("publish_seed_table"), ""),
               ("uefi_handover_entry", at("uefi_handover_entry"), ""),
               ("unpack_kernel_image", at("unpack_kernel_image"), "set $ret_unpack = $lrsave\n"),
               ("unpack_kernel_image_return", "$ret_unpack", "")]
    return points


PHASE_NAMES = {"load_initial_ramdisk": "options+tables", "tpm_measure_range": "initrd-load",
               "tpm_measure_range_return": "initrd-measure", "publish_seed_table": "initrd-publish",
               "uefi_handover_entry": "seed+dt+exit", "unpack_kernel_image": "handover",
               "unpack_kernel_image_return": "decompress", "kernel": "to-kernel"}


def start_qemu(work, image, port, args, tpm=None):
    vars_copy = os.path.join(work, "vars.fd")
    shutil.copyfile(VARS, vars_copy)
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1G", "-display", "none",
           "-nic", "none", "-monitor", "none", "-serial", "file:" + os.path.join(work, "serial.log"),
           "-icount", "shift=0", "-semihosting-config", "enable=on,target=native",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + CODE,
           "-drive", "if=pflash,format=raw,file=" + vars_copy,
           "-kernel", image, "-append", args.append, "-gdb", "tcp:127.0.0.1:%d" % port, "-S"]
    if args.initrd:
        cmd += ["-initrd", args.initrd]
    if tpm is not None:
        cmd += tpm.qemu_args()
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def gdb(port, script, timeout):
    text = "set architecture arm\nset pagination off\ntarget remote 127.0.0.1:%d\n%s\nkill\n" % (port, script)
    path = tempfile.mktemp(suffix=".gdb")
    with open(path, "w") as f:
        f.write(text)
    try:
        return subprocess.run(["gdb-multiarch", "-batch", "-x", path], capture_output=True, text=True,
                              timeout=timeout).stdout
    finally:
        os.unlink(path)


def find_load_address(work, image, args):
    """Stops at the kernel's entry and looks for the image's code in RAM."""
    port = free_port()
    tpm = Swtpm(tempfile.mkdtemp(prefix="tpm-", dir=work)) if args.tpm else None
    try:
        q = start_qemu(work, image, port, args, tpm)
        dump = os.path.join(work, "ram.bin")
        try:
            gdb(port, "hbreak *0x%x\ncontinue\ndump binary memory %s 0x40000000 0x80000000\n"
                % (KERNEL_ENTRY, dump), args.timeout)
        finally:
            q.kill()
            q.wait()
    finally:
        if tpm is not None:
            tpm.stop()
    with open(image, "rb") as f:
        code = f.read()[0x1000:0x1100]
    with open(dump, "rb") as f:
        ram = f.read()
    os.unlink(dump)
    at = ram.find(code)
    while at != -1 and at % 0x1000 != 0:
        at = ram.find(code, at + 1)
    if at == -1:
        raise SystemExit("uefi_icount: the image's code is not in RAM at the kernel's entry")
    return 0x40000000 + at - 0x1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("elf")
    ap.add_argument("--append", default="console=ttyAMA0")
    ap.add_argument("--initrd")
    ap.add_argument("--timeout", type=int, default=240)
    ap.add_argument("--tpm", action="store_true", help="attach a TPM 2.0 (swtpm)")
    ap.add_argument("--phases", action="store_true",
                    help="also count at points in between and print the instructions per phase")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="uefi-icount-")
    tpm = None
    try:
        base = find_load_address(work, args.image, args)
        entry = base + symbol(args.elf, "uefi_image_entry")
        port = free_port()
        tpm = Swtpm(tempfile.mkdtemp(prefix="tpm-", dir=work)) if args.tpm else None
        q = start_qemu(work, args.image, port, args, tpm)
        script = """hbreak *0x{entry:x}
continue
set $w0 = *(unsigned int *)0x{entry:x}
set $w1 = *(unsigned int *)0x{entry4:x}
set $r0save = $r0
set $r1save = $r1
{swap}delete
hbreak *0x{entry4:x}
continue
printf "ENTRY-COUNT %u %u\\n", $r1, $r0
shell date +ENTRY-TIME%s.%N
set *(unsigned int *)0x{entry:x} = $w0
set *(unsigned int *)0x{entry4:x} = $w1
set $r0 = $r0save
set $r1 = $r1save
set $pc = 0x{entry:x}
delete
""".format(entry=entry, entry4=entry + 4, swap=swap_in_counter_read("0x%x" % entry))
        points = phase_points(args.elf, base, args.initrd is not None) if args.phases else []
        for label, where, after in points:
            script += count_at(label, where) + after
        script += """hbreak *0x{kernel:x}
continue
shell date +KERNEL-TIME%s.%N
delete
continue
""".format(kernel=KERNEL_ENTRY)
        # The last continue runs the test kernel, which reports and ends QEMU.
        out = gdb(port, script, args.timeout)
        try:
            q.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            q.kill()
        report = q.stderr.read()
    finally:
        if tpm is not None:
            tpm.stop()
        shutil.rmtree(work, ignore_errors=True)

    m = re.search(r"ENTRY-COUNT (\d+) (\d+)", out)
    t0 = re.search(r"ENTRY-TIME([\d.]+)", out)
    t1 = re.search(r"KERNEL-TIME([\d.]+)", out)
    tk = re.search(r"^TK .*", report, re.M)
    if not (m and t0 and t1 and tk):
        print(out[-2000:], report[-2000:], file=sys.stderr)
        raise SystemExit("uefi_icount: a breakpoint or the kernel's report is missing")
    fields = dict(kv.split("=", 1) for kv in tk.group(0).split()[1:] if "=" in kv)
    freq = int(fields["cntfrq"], 16)
    start = (int(m.group(1)) << 32) | int(m.group(2))
    end = (int(fields["cnthi"], 16) << 32) | int(fields["cntlo"], 16)
    insns = (end - start) * 1000000000 // freq
    # The two swapped-in instructions and the breakpoint round trip are not
    # the image's: two instructions, within the counter's 16-instruction tick.
    print("uefi_icount: image at 0x%x, PE entry 0x%x: %d guest instructions from the PE entry to the "
          "kernel's entry (%d timer ticks at %d Hz), %.2f s host time between the two breakpoints"
          % (base, entry, insns, end - start, freq, float(t1.group(1)) - float(t0.group(1))))
    if args.phases:
        counts = {label: (int(hi) << 32) | int(lo) for label, hi, lo in
                  re.findall(r"COUNT (\w+) (\d+) (\d+)", out)}
        missing = [label for label, _, _ in points if label not in counts]
        if missing:
            raise SystemExit("uefi_icount: never reached %s" % ", ".join(missing))
        marks = [("pe_entry", start)] + [(label, counts[label]) for label, _, _ in points] + \
                [("kernel", end)]
        # Each phase is named by the point that ends it; the counter's tick is
        # 16 instructions, so every phase is exact to about that.
        for (_, a), (label, b) in zip(marks, marks[1:]):
            name = PHASE_NAMES[label]
            if label == "publish_seed_table" and args.initrd is None:
                name = "initrd-step"
            print("uefi_icount: phase %-15s %12d instructions" % (name, (b - a) * 1000000000 // freq))


if __name__ == "__main__":
    main()
