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

    uefi_icount.py IMAGE ELF [--append TEXT] [--initrd FILE]

Prints one line: instructions, host seconds between the two breakpoints.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
KERNEL_ENTRY = 0x40008000
MRRC_CNTVCT_R0_R1 = 0xec510f1e
BRANCH_TO_SELF = 0xeafffffe


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def symbol(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit("uefi_icount: no symbol %s in %s" % (name, elf))


def start_qemu(work, image, port, args):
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
    q = start_qemu(work, image, port, args)
    dump = os.path.join(work, "ram.bin")
    try:
        gdb(port, "hbreak *0x%x\ncontinue\ndump binary memory %s 0x40000000 0x80000000\n" % (KERNEL_ENTRY, dump),
            args.timeout)
    finally:
        q.kill()
        q.wait()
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
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="uefi-icount-")
    try:
        base = find_load_address(work, args.image, args)
        entry = base + symbol(args.elf, "uefi_image_entry")
        port = free_port()
        q = start_qemu(work, args.image, port, args)
        script = """hbreak *0x{entry:x}
continue
set $w0 = *(unsigned int *)0x{entry:x}
set $w1 = *(unsigned int *)0x{entry4:x}
set $r0save = $r0
set $r1save = $r1
set *(unsigned int *)0x{entry:x} = 0x{mrrc:x}
set *(unsigned int *)0x{entry4:x} = 0x{loop:x}
delete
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
hbreak *0x{kernel:x}
continue
shell date +KERNEL-TIME%s.%N
delete
continue
""".format(entry=entry, entry4=entry + 4, mrrc=MRRC_CNTVCT_R0_R1, loop=BRANCH_TO_SELF, kernel=KERNEL_ENTRY)
        # The last continue runs the test kernel, which reports and ends QEMU.
        out = gdb(port, script, args.timeout)
        try:
            q.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            q.kill()
        report = q.stderr.read()
    finally:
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


if __name__ == "__main__":
    main()
