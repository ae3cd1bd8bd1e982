#!/usr/bin/env python3
"""QEMU harness: the one entry point of every QEMU test.

  harness.py [options]            boot checks (below)
  harness.py processor [options]  processor checks under QEMU's gdbstub:
                                  MIDR, caches and MMU at the decompressor's
                                  first write and at the kernel's entry, the
                                  page directory, the HYP registers (see
                                  processor_checks.py)

The boot checks start a machine with a boot image, read the test kernel's
report (sent through semihosting to QEMU's standard error), apply a timeout
and tell a halt from a hang: while QEMU runs, they ask the monitor for the
registers; a processor parked on a branch-to-itself with r0 pointing at one
of the boot wrapper's halt messages is a halt, anything else at the timeout
is a hang.

Exit status 0 when what was seen matches every expectation.
"""
import argparse
import hashlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from elf_symbols import elf_symbols  # noqa: E402,F401  (also the processor checks' reader)

HALT_LOOP_INSN = 0xeafffffe  # b .
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UEFI_ROADS = ("uefi", "uefi-disk", "uboot-uefi")
# Serial texts of a firmware or U-Boot that took an exception: the run stops
# at once and fails.
CRASH_TEXTS = [r"Synchronous Exception", r"Prefetch Abort Exception", r"Data Abort Exception",
               r"Undefined Instruction Exception", r"data abort\b", r"prefetch abort\b",
               r"undefined instruction\b", r"Resetting CPU"]


class Monitor:
    def __init__(self, path, deadline):
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.s.connect(path)
                break
            except OSError:
                self.s.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.s.settimeout(10)
        self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.s.recv(65536)
            if not chunk:
                raise OSError("monitor closed")
            data += chunk
        return data.decode(errors="replace")

    def cmd(self, text):
        self.s.sendall(text.encode() + b"\n")
        out = self._read_prompt()
        # Drop the echoed command line and the prompt.
        return out

    def registers(self):
        out = self.cmd("info registers")
        regs = {}
        for name, val in re.findall(r"\b(R\d\d|PSR)=([0-9a-f]{8})", out):
            regs[name] = int(val, 16)
        return regs

    def read_bytes(self, addr, count):
        out = self.cmd("xp /%dxb 0x%x" % (count, addr))
        vals = []
        for line in out.splitlines():
            m = re.match(r"^\s*[0-9a-f]+:\s+((?:0x[0-9a-f]{2}\s*)+)$", line.strip())
            if m:
                vals += [int(v, 16) for v in m.group(1).split()]
        return bytes(vals[:count])

    def read_word(self, addr):
        b = self.read_bytes(addr, 4)
        return int.from_bytes(b, "little") if len(b) == 4 else None

    def read_cstring(self, addr, limit=128):
        b = self.read_bytes(addr, limit)
        return b.split(b"\0", 1)[0].decode(errors="replace")


SHIM = """
        .syntax unified
        .arm
start:  ldr     r1, v_r1
        ldr     r2, v_r2
        ldr     r3, v_image
        .if UEFI_HANDOVER
        ldr     r0, v_r0                @ kernel address
        mov     r1, r2                  @ device tree
        ldr     r2, v_dt_size           @ its total size
        .else
        mov     r0, #0
        .endif
        .if USER_MODE
        adr     r4, vectors
        mcr     p15, 0, r4, c12, c0, 0  @ VBAR: our SVC handler
        .inst   0xf57ff06f              @ isb
        msr     cpsr_c, #0xd0           @ User mode, IRQ and FIQ masked
        .endif
        mov     pc, r3
v_r1:   .word   %(r1)d
v_r2:   .word   %(r2)d
v_image: .word  %(entry)d
v_r0:   .word   %(r0)d
v_dt_size: .word %(dt_size)d
        .balign 32
vectors:
        b       .
        b       .
        b       svc_entry
        b       .
        b       .
        b       .
        b       .
        b       .
@ Stands in for the debug monitor: the request "enter supervisor mode"
@ (r0 = 0x17, SVC number 0x123456) returns to the caller in SVC mode; any
@ other request parks here, so the test sees no report.
svc_entry:
        cmp     r0, #0x17
        bne     .
        ldr     r0, [lr, #-4]
        bic     r0, r0, #0xff000000
        eor     r0, r0, #0x120000
        eor     r0, r0, #0x3400
        cmp     r0, #0x56               @ SVC number 0x123456
        bne     .
        mrs     r0, spsr
        bic     r0, r0, #0x1f
        orr     r0, r0, #0x13
        msr     spsr_cxsf, r0
        movs    pc, lr
"""


def build_shim(work, r1, r2, entry, user_mode, uefi_kernel=None, dt_size=0):
    src = os.path.join(work, "shim.s")
    obj = os.path.join(work, "shim.o")
    out = os.path.join(work, "shim.bin")
    with open(src, "w") as f:
        f.write("        .set USER_MODE, %d\n" % (1 if user_mode else 0))
        f.write("        .set UEFI_HANDOVER, %d\n" % (0 if uefi_kernel is None else 1))
        f.write(SHIM % {"r1": r1, "r2": r2, "entry": entry, "r0": uefi_kernel or 0,
                        "dt_size": dt_size})
    subprocess.run(["arm-none-eabi-as", "-march=armv7-a", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, out], check=True)
    return out


def halt_state_failures(mon, syms, image, pc, expected):
    ka, machine = (int(v, 0) for v in expected.split(","))
    run = (pc - syms["halt_loop"]) & 0xffffffff  # where the halted copy's address 0 lies
    bad = []
    got = syms["startup_got"]
    for k in range(10):
        link = int.from_bytes(image[got + 4 * k:got + 4 * k + 4], "little")
        seen = mon.read_word(run + got + 4 * k)
        if seen != (run + link) & 0xffffffff:
            bad.append("startup_got slot %d holds 0x%08x, not 0x%08x" % (k, seen, run + link))
    guard = syms["__stack_chk_guard"]
    slots = [off for off in range(syms["_GLOBAL_OFFSET_TABLE_"], syms["__data_file_end"], 4)
             if int.from_bytes(image[off:off + 4], "little") == guard]
    if len(slots) != 1:
        bad.append("%d .got slots hold the stack guard's link address" % len(slots))
    for off in slots:
        seen = mon.read_word(run + off)
        if seen != run + guard:
            bad.append("stack-guard slot holds 0x%08x, not the guard's run-time address 0x%08x"
                       % (seen, run + guard))
    words = {name: mon.read_word(run + syms[name]) for name in
             ("arena_start", "arena_end", "kernel_output_addr", "boot_machine_number",
              "arena_live_count", "arena_next")}
    want = {"arena_start": run + syms["__stack_top"], "arena_end": run + syms["__stack_top"] + 0x10000,
            "kernel_output_addr": ka, "boot_machine_number": machine, "arena_live_count": 0}
    for name, value in want.items():
        if words[name] != value:
            bad.append("%s is 0x%08x, expected 0x%08x" % (name, words[name], value))
    if words["arena_next"] not in (0, want["arena_start"]):
        bad.append("arena not empty after the decoder's teardown: next 0x%08x" % words["arena_next"])
    if not bad:
        print("harness: halted copy at 0x%08x: table, guard slot and driver records right" % run)
    return bad


def gdb_r4_at(sock, proc, addr, timeout):
    """Stops the machine (started with -S) the first time it runs the
    instruction at addr, reads r4 and lets it go on. None when it never ran
    there (the boot ended first)."""
    for _ in range(200):  # QEMU creates the socket first
        if os.path.exists(sock) or proc.poll() is not None:
            break
        time.sleep(0.05)
    script = ("set pagination off\nset confirm off\ntarget remote %s\nhbreak *0x%x\n"
              "continue\nprintf \"stop_r4=%%08x\\n\", $r4\ndelete\ndetach\n" % (sock, addr))
    cmds = sock + ".gdb"
    with open(cmds, "w") as f:
        f.write(script)
    try:
        g = subprocess.run(["gdb-multiarch", "-q", "-nx", "-batch", "-ex", "set architecture arm",
                            "-x", cmds], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    m = re.search(r"stop_r4=([0-9a-f]{8})", g.stdout)
    return int(m.group(1), 16) if m else None


def gdb_stop_failures(args, syms, sock, proc):
    if args.mark_at_placement is not None:
        addr = args.load_addr + syms["check_placement"]
        r4 = gdb_r4_at(sock, proc, addr, args.timeout)
        if r4 is None:
            return ["the image never reached check_placement at 0x%08x" % addr]
        print("harness: r4 at check_placement 0x%08x" % r4)
        if r4 & 1 != args.mark_at_placement:
            return ["r4 0x%08x at check_placement: cache-off mark %d, expected %d"
                    % (r4, r4 & 1, args.mark_at_placement)]
    if args.expect_in_place:
        # A moved image reaches the common middle only in its copy.
        addr = args.load_addr + syms["prepare_and_unpack"]
        if gdb_r4_at(sock, proc, addr, args.timeout) is None:
            return ["the image did not reach prepare_and_unpack where it was loaded (0x%08x): "
                    "it moved" % addr]
        print("harness: the image reached prepare_and_unpack in place, at 0x%08x" % addr)
    return []


def free_port():
    """A TCP port on the loopback interface that nothing listens on now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def parse_report(stderr_text):
    for line in stderr_text.splitlines():
        if line.startswith("TK "):
            return dict(kv.split("=", 1) for kv in line.split()[1:])
    return None


def parse_uefi_report(stderr_text):
    """The "TKU" lines of the test kernel, merged into one dictionary."""
    seen = None
    for line in stderr_text.splitlines():
        if line.startswith("TKU"):
            seen = seen if seen is not None else {}
            seen.update(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
    return seen


def report_names(report, uefi):
    """Names for --uefi-check: every key of both reports, hex numbers as ints
    (keys ending in _guid, _name or holding bootargs_hex stay text), plus
    'bootargs' (the /chosen text, decoded), 'guids' and 'tables' (the
    configuration tables' GUIDs and known names, in order), mode(x) (the
    CPSR's mode field) and BS (a backslash)."""
    names = {}
    for src in (report or {}, uefi or {}):
        for k, v in src.items():
            if re.fullmatch(r"[0-9a-f]+", v) and not k.endswith(("_guid", "_name", "_sha256", "_data")) \
                    and not k.startswith("bootargs_hex"):
                names[k] = int(v, 16)
            else:
                names[k] = v
    uefi = uefi or {}
    if uefi.get("has_bootargs") == "1":
        chunks = sorted((int(k[len("bootargs_hex"):]), v) for k, v in uefi.items()
                        if re.fullmatch(r"bootargs_hex\d+", k))
        names["bootargs"] = bytes.fromhex("".join(v for _, v in chunks)).decode(errors="replace")
    count = int(uefi.get("st_ncfg", "0"), 16)
    names["guids"] = [uefi.get("cfg%d_guid" % k) for k in range(count) if "cfg%d_guid" % k in uefi]
    names["tables"] = [uefi.get("cfg%d_name" % k, "") for k in range(count)]
    names["mode"] = lambda v: v & 0x1f
    names["BS"] = "\\"  # a backslash, awkward to write through CMake
    return names


def clean_serial(raw):
    """Serial console text without terminal escape sequences, CRs and NULs."""
    text = re.sub(rb"\x1b\[[0-9;=?]*[A-Za-z@]", b"", raw)
    text = re.sub(rb"\x1b[()][A-Za-z0-9]", b"", text)
    text = re.sub(rb"\x1b[A-Za-z=>78]", b"", text)
    return text.replace(b"\r", b"").replace(b"\0", b"").decode(errors="replace")


def files_bytes(paths):
    data = b""
    for path in paths:
        with open(path, "rb") as f:
            data += f.read()
    return data


def listed_events(names, prefix):
    """The PCR 9 events the test kernel listed under PREFIX_p9_K_*: dicts
    with type, tag, tag_size (ints), sha256 (hex text) and data (bytes)."""
    events = []
    for k in range(min(names.get(prefix + "_p9", 0), 8)):
        key = "%s_p9_%d_" % (prefix, k)
        events.append({"type": names.get(key + "type"), "tag": names.get(key + "tag"),
                       "tag_size": names.get(key + "tag_size"),
                       "sha256": names.get(key + "sha256"),
                       "data": bytes.fromhex(names.get(key + "data", ""))})
    return events


def check_helpers(names, serial, marked_for):
    """Names for --uefi-check beyond the report's keys: file_crc32(PATH...),
    file_sha256(PATH...) and file_size(PATH...) over the files' bytes back to
    back (crc32 as zlib computes it, sha256 as hex text); sha256(BYTES or
    TEXT), a text taken as UTF-16LE as the firmware holds load options;
    utf16z(TEXT): its UTF-16LE bytes with the terminating NUL;
    events(PREFIX): the PCR 9 events listed by the test kernel; serial: the
    console's text; search(REGEX, TEXT); marked_for: seconds from the first
    match of --mark-serial to QEMU's end (None without a match)."""
    def sha256(data):
        if isinstance(data, str):
            data = data.encode("utf-16-le")
        return hashlib.sha256(data).hexdigest()
    return {"file_crc32": lambda *p: zlib.crc32(files_bytes(p)),
            "file_sha256": lambda *p: hashlib.sha256(files_bytes(p)).hexdigest(),
            "file_size": lambda *p: len(files_bytes(p)),
            "sha256": sha256,
            "utf16z": lambda text: text.encode("utf-16-le") + b"\0\0",
            "events": lambda prefix: listed_events(names, prefix),
            "serial": serial, "search": re.search, "marked_for": marked_for}


class Swtpm:
    """A software TPM 2.0 (swtpm) behind the machine's TPM TIS device, with
    its state and control socket in the run's own directory. It is a child
    of the harness and is stopped by its PID."""

    def __init__(self, work):
        self.dir = os.path.join(work, "tpm")
        os.makedirs(self.dir)
        self.sock = os.path.join(self.dir, "sock")
        self.log = open(os.path.join(work, "swtpm.log"), "w")
        self.proc = subprocess.Popen(["swtpm", "socket", "--tpmstate", "dir=" + self.dir,
                                      "--ctrl", "type=unixio,path=" + self.sock, "--tpm2",
                                      "--terminate"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not os.path.exists(self.sock) and self.proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        if not os.path.exists(self.sock):
            self.stop()
            raise RuntimeError("swtpm did not open its control socket")

    def qemu_args(self):
        return ["-chardev", "socket,id=chrtpm,path=%s" % self.sock,
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class SerialPipe:
    """QEMU's serial port on its standard input and output (-serial stdio):
    a thread gathers the output; keys can be typed in."""

    def __init__(self, proc, log_path):
        self.proc = proc
        self.data = bytearray()
        self.lock = threading.Lock()
        self.log = open(log_path, "wb")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            with self.lock:
                self.data += chunk
            self.log.write(chunk)
            self.log.flush()

    def text(self):
        with self.lock:
            return clean_serial(bytes(self.data))

    def type(self, text):
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except OSError:
            pass

    def close(self):
        self.thread.join(timeout=5)
        self.log.close()


class UbootRecipe:
    """On U-Boot's UEFI road with load options: stops the autoboot, sets
    bootargs and starts the image from the disk with bootefi and U-Boot's
    own tree. step() is called while the machine runs."""

    def __init__(self, bootargs, path):
        escaped = bootargs.replace("\\", "\\\\").replace('"', '\\"')
        self.commands = ['setenv bootargs "%s"' % escaped, "virtio scan",
                         "load virtio 0 ${kernel_addr_r} %s" % path,
                         "bootefi ${kernel_addr_r} ${fdtcontroladdr}"]
        self.state = "countdown"
        self.prompts = 0

    def step(self, serial):
        text = serial.text()
        if self.state == "countdown":
            if "Hit any key to stop autoboot" in text:
                serial.type(" ")
                self.state = "commands"
            return
        if self.state == "commands" and self.commands:
            prompts = text.count("=> ")
            if prompts > self.prompts:
                self.prompts = prompts
                serial.type(self.commands.pop(0) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--machine", required=True)
    ap.add_argument("--cpu")
    ap.add_argument("--mem")
    ap.add_argument("--image", required=True)
    ap.add_argument("--road", choices=["kernel", "uboot", "loader", "uefi", "uefi-disk",
                                       "uboot-uefi"], default="kernel",
                    help="QEMU's -kernel loader, U-Boot, the generic loader with a shim; "
                    "UEFI roads: the UEFI firmware starting the image through -kernel (uefi) or "
                    "from a FAT disk as EFI/BOOT/BOOTARM.EFI (uefi-disk), U-Boot's UEFI "
                    "starting it from that disk (uboot-uefi)")
    ap.add_argument("--expect-serial", action="append", default=[],
                    help="regular expression the serial console must match (repeatable); "
                    "with --no-report (or no expectation on the report) the run stops once all "
                    "have matched")
    ap.add_argument("--refuse-serial", action="append", default=[],
                    help="regular expression the serial console must never match (repeatable)")
    ap.add_argument("--no-report", action="store_true",
                    help="the test kernel must not run (e.g. the image returns to the firmware)")
    ap.add_argument("--append", help="uefi road: the load options (-append)")
    ap.add_argument("--disk-file", action="append", default=[], metavar="SRC[=NAME]",
                    help="uefi-disk and uboot-uefi roads: a file copied onto the FAT disk")
    ap.add_argument("--startup-nsh", metavar="LINE", action="append",
                    help="uefi-disk road: the image goes to the disk as img.efi (so the boot "
                    "manager finds nothing to boot) and the firmware's shell runs these lines "
                    "from startup.nsh (repeatable: one line each)")
    ap.add_argument("--uboot-bootargs", metavar="TEXT",
                    help="uboot-uefi road: stop the autoboot, setenv bootargs TEXT and start "
                    "the image with bootefi (load options TEXT)")
    ap.add_argument("--initrd", help="uefi road: a file given to QEMU with -initrd (the "
                    "firmware offers it through its initial-RAM-disk loader)")
    ap.add_argument("--tpm", action="store_true",
                    help="attach a TPM 2.0: a private swtpm behind a tpm-tis-device")
    ap.add_argument("--mark-serial", metavar="REGEX",
                    help="note when the serial console first matches REGEX (marked_for in "
                    "--uefi-check: seconds from then to QEMU's end)")
    ap.add_argument("--key-on-mark", action="store_true",
                    help="type a key on the serial console when --mark-serial matches")
    ap.add_argument("--qemu-args", action="append", default=[],
                    help="extra QEMU arguments, split like a shell line (repeatable)")
    ap.add_argument("--uefi-check", action="append", default=[], metavar="EXPR",
                    help="Python expression over the test kernel's TK and TKU keys that must "
                    "be true (repeatable)")
    ap.add_argument("--load-addr", help="loader road: image address; an expression over the "
                    "ELF's symbols (--elf) is allowed, e.g. '0x40018000 - prepare_and_unpack'")
    ap.add_argument("--user-mode", action="store_true",
                    help="loader road: enter the image in User mode (ARMv7: the shim's own "
                    "SVC handler stands in for the debug monitor)")
    ap.add_argument("--uefi-handover", type=lambda v: int(v, 0),
                    help="loader road: enter uefi_handover_entry (needs --elf) with this "
                    "kernel address, the tree and its size, as the EFI stub does")
    ap.add_argument("--garbage-behind", type=lambda v: int(v, 0), default=0,
                    help="loader road: fill this many bytes behind the image's file (its "
                    "bss, stack and arena) with 0xa5 before the boot")
    ap.add_argument("--dt-memory", help="loader road: BASE,SIZE for the tree's memory node")
    ap.add_argument("--expect-halt-pc", help="expression over the ELF's symbols and 'load' "
                    "(the image address): where the halt loop must be")
    ap.add_argument("--dtb-addr", type=lambda v: int(v, 0), help="loader road: tree address")
    ap.add_argument("--shim-r1", type=lambda v: int(v, 0), default=0xffffffff)
    ap.add_argument("--dts", help="device tree source passed with -dtb (compiled with dtc)")
    ap.add_argument("--icount", action="store_true", help="-icount shift=0; print the count")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--expect", action="append", default=[],
                    help="KEY=HEX that the test kernel must report")
    ap.add_argument("--expect-svc", action="store_true",
                    help="kernel entered in SVC mode with IRQ and FIQ masked")
    ap.add_argument("--expect-hyp", action="store_true",
                    help="kernel entered in HYP mode (the image was entered in HYP mode)")
    ap.add_argument("--expect-halt", help="the halt message the boot wrapper must stop with")
    ap.add_argument("--elf", help="the image's ELF: a halt must be parked in halt_with_message")
    ap.add_argument("--mark-at-placement", type=int, choices=[0, 1],
                    help="loader road (needs --elf): QEMU starts under its gdbstub, and when the "
                    "image first reaches check_placement, bit 0 of r4 (the cache-off mark) must "
                    "be this; then the boot goes on")
    ap.add_argument("--expect-in-place", action="store_true",
                    help="loader road (needs --elf): QEMU starts under its gdbstub; the image "
                    "must reach prepare_and_unpack where it was loaded, that is without a move")
    ap.add_argument("--check-halt-state", metavar="KERNEL_ADDRESS,MACHINE",
                    help="at the halt, check the running copy's memory: every startup_got slot "
                    "and the library's stack-guard slot hold run-time addresses, and the "
                    "driver recorded these arguments and the arena above the stack")
    args = ap.parse_args()

    halt_code = None
    image = b""
    syms = {}
    if args.elf:
        syms = elf_symbols(args.elf)
        with open(args.image, "rb") as f:
            image = f.read()
        halt_code = image[syms["halt_with_message"]:syms["halt_loop"] + 4]
    if args.load_addr is not None:
        args.load_addr = eval(args.load_addr, {"__builtins__": {}}, dict(syms)) & 0xffffffff

    work = tempfile.mkdtemp(prefix="qemu-harness-")
    mon_path = os.path.join(work, "mon")
    uefi_road = args.road in UEFI_ROADS
    # The UEFI roads' serial port is on QEMU's standard input and output, so
    # keys can be typed (U-Boot's prompt).
    serial_arg = "stdio" if uefi_road else "file:%s" % os.path.join(work, "serial.log")
    cmd = ["qemu-system-arm", "-M", args.machine, "-display", "none", "-nic", "none",
           "-semihosting-config", "enable=on,target=native",
           "-monitor", "unix:%s,server,nowait" % mon_path,
           "-serial", serial_arg]
    if args.cpu:
        cmd += ["-cpu", args.cpu]
    if args.mem:
        cmd += ["-m", args.mem]
    if args.icount:
        cmd += ["-icount", "shift=0"]
    if args.dts:
        dtb = os.path.join(work, "board.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, args.dts], check=True)
        cmd += ["-dtb", dtb]
    if args.road == "kernel":
        cmd += ["-kernel", args.image]
    elif uefi_road:
        disk = os.path.join(work, "esp")
        os.makedirs(os.path.join(disk, "EFI", "BOOT"))
        if args.road != "uefi":
            if args.startup_nsh is not None:
                shutil.copy(args.image, os.path.join(disk, "img.efi"))
                with open(os.path.join(disk, "startup.nsh"), "wb") as f:
                    f.write(b"".join(line.encode() + b"\r\n" for line in args.startup_nsh))
            else:
                shutil.copy(args.image, os.path.join(disk, "EFI", "BOOT", "BOOTARM.EFI"))
            for entry in args.disk_file:
                src, _, name = entry.partition("=")
                dest = os.path.join(disk, name or os.path.basename(src))
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                shutil.copy(src, dest)
            disk_args = ["-drive", "if=none,file=fat:rw:%s,format=raw,id=d0" % disk,
                         "-device", "virtio-blk-device,drive=d0"]
        if args.road == "uboot-uefi":
            cmd += ["-bios", UBOOT] + disk_args
        else:
            shutil.copy(AAVMF_VARS, os.path.join(work, "vars.fd"))
            cmd += ["-drive", "if=pflash,format=raw,readonly=on,file=%s" % AAVMF_CODE,
                    "-drive", "if=pflash,format=raw,file=%s" % os.path.join(work, "vars.fd")]
            if args.road == "uefi":
                cmd += ["-kernel", args.image]
                if args.append is not None:
                    cmd += ["-append", args.append]
                if args.initrd is not None:
                    cmd += ["-initrd", args.initrd]
            else:
                cmd += disk_args
    elif args.road == "uboot":
        cmd += ["-bios", UBOOT, "-kernel", args.image]
    else:
        # The board's own tree, dumped by QEMU (and changed when asked), and the
        # image are placed by the generic loader. QEMU's loader starts a shim
        # given as the kernel; it sets r1 and r2 and jumps to the image, which
        # so lies where the test wants it.
        dtb = os.path.join(work, "board.dtb")
        dump = [c if c != args.machine else args.machine + ",dumpdtb=" + dtb for c in cmd]
        subprocess.run(dump, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)
        if args.dt_memory:
            base, size = (int(v, 0) for v in args.dt_memory.split(","))
            dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                                 capture_output=True, text=True).stdout
            dts, n = re.subn(r"(memory@[0-9a-f]+ \{[^}]*?reg = )<[^>]*>",
                             lambda m: m.group(1) + "<0x00 0x%x 0x00 0x%x>" % (base, size), dts)
            if n != 1:
                print("harness: no memory node to change in the board's tree")
                return 1
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb], input=dts,
                           check=True, text=True)
        entry = args.load_addr
        if args.uefi_handover is not None:
            # Enter the way the EFI stub does after the exit from boot services.
            entry += syms["uefi_handover_entry"]
        shim = build_shim(work, args.shim_r1, args.dtb_addr, entry, args.user_mode,
                          args.uefi_handover, os.path.getsize(dtb))
        if args.garbage_behind:
            junk = os.path.join(work, "junk.bin")
            with open(junk, "wb") as f:
                f.write(b"\xa5" * args.garbage_behind)
            cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on"
                    % (junk, args.load_addr + os.path.getsize(args.image))]
        cmd += ["-kernel", shim,
                "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (args.image, args.load_addr),
                "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (dtb, args.dtb_addr)]

    for extra in args.qemu_args:
        cmd += shlex.split(extra)
    report_wanted = not args.no_report and (
        args.expect or args.uefi_check or args.expect_svc or args.expect_hyp or args.icount
        or not args.expect_serial)
    gdb_sock = os.path.join(work, "gdb.sock")
    if args.mark_at_placement is not None and args.expect_in_place:
        print("harness: --mark-at-placement and --expect-in-place exclude each other")
        return 1
    if args.mark_at_placement is not None or args.expect_in_place:
        cmd += ["-S", "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % gdb_sock,
                "-gdb", "chardev:gdb0"]

    swtpm = None
    if args.tpm:
        try:
            swtpm = Swtpm(work)
        except (OSError, RuntimeError) as e:
            print("harness: %s" % e)
            shutil.rmtree(work, ignore_errors=True)
            return 1
        cmd += swtpm.qemu_args()
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    errf = open(os.path.join(work, "stderr.log"), "w+")
    print("harness: " + " ".join(cmd), flush=True)
    start = time.time()
    serial = None
    serial_log = os.path.join(work, "serial.log")
    try:
        if uefi_road:
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=errf, env=env)
            serial = SerialPipe(proc, serial_log)
        else:
            proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=errf, env=env)
    except OSError:
        if swtpm is not None:
            swtpm.stop()
        raise
    recipe = None
    if args.road == "uboot-uefi" and args.uboot_bootargs is not None:
        recipe = UbootRecipe(args.uboot_bootargs, "EFI/BOOT/BOOTARM.EFI")

    def serial_text():
        if serial is not None:
            return serial.text()
        try:
            with open(serial_log, "rb") as f:
                return clean_serial(f.read())
        except OSError:
            return ""

    deadline = start + args.timeout
    mark_time = None
    end_time = None
    failures = []
    halted = None
    crashed = None
    refused = None
    try:
        if args.mark_at_placement is not None or args.expect_in_place:
            failures += gdb_stop_failures(args, syms, gdb_sock, proc)
        try:
            mon = Monitor(mon_path, deadline)
        except OSError:
            mon = None
        serial_seen = False
        while mon is not None and proc.poll() is None and time.time() < deadline:
            time.sleep(0.2 if uefi_road else 0.5)
            if proc.poll() is not None:
                break
            if uefi_road or args.expect_serial or args.refuse_serial:
                text = serial_text()
                if recipe is not None:
                    recipe.step(serial)
                if args.mark_serial and mark_time is None and re.search(args.mark_serial, text):
                    mark_time = time.time()
                    if args.key_on_mark:
                        serial.type(" ")
                if uefi_road:
                    # Once every expected text is there, what the firmware does
                    # after them (its next boot option, its shell) is no longer
                    # the image's: the exception check covers the text up to
                    # the last of them.
                    scope = text
                    if args.expect_serial and not report_wanted:
                        found = [re.search(p, text) for p in args.expect_serial]
                        if all(found):
                            scope = text[:max(m.end() for m in found)]
                    crashed = next((p for p in CRASH_TEXTS if re.search(p, scope)), None)
                    if crashed is not None:
                        break
                refused = next((p for p in args.refuse_serial if re.search(p, text)), None)
                if refused is not None:
                    break
                if args.expect_serial and not report_wanted:
                    if all(re.search(p, text) for p in args.expect_serial):
                        serial_seen = True
                        break
                    continue
            if uefi_road and args.expect_halt is None:
                continue  # firmware code runs here: no halt-loop polling
            try:
                regs = mon.registers()
            except OSError:
                break
            pc = regs.get("R15")
            if pc is not None and mon.read_word(pc) == HALT_LOOP_INSN:
                msg = mon.read_cstring(regs.get("R00", 0))
                halted = (pc, msg)
                if halt_code is not None:
                    # The code before the loop must be halt_with_message's own,
                    # wherever the image (or its moved copy) lies.
                    seen = mon.read_bytes(pc - len(halt_code) + 4, len(halt_code))
                    if seen != halt_code:
                        halted = (pc, "<a branch-to-self outside halt_with_message>")
                # A halt with the expected message ends the wait at once; any
                # other branch-to-self is watched until the timeout.
                if args.expect_halt is None or msg == args.expect_halt or \
                        not args.expect_halt:
                    if args.check_halt_state and msg == args.expect_halt:
                        failures += halt_state_failures(mon, syms, image, pc,
                                                        args.check_halt_state)
                    break
        if proc.poll() is None and mon is not None:
            try:
                regs = mon.registers()
                print("harness: stopped at PC=0x%08x r0=0x%08x CPSR=0x%08x after %.1f s"
                      % (regs.get("R15", 0), regs.get("R00", 0), regs.get("PSR", 0),
                         time.time() - start))
            except OSError:
                pass
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        end_time = time.time()
        if serial is not None:
            serial.close()
        if swtpm is not None:
            swtpm.stop()
    errf.seek(0)
    stderr_text = errf.read()
    errf.close()
    final_serial = serial_text()
    serial_tail = "\n".join(final_serial.strip().splitlines()[-(30 if uefi_road else 8):])
    shutil.rmtree(work, ignore_errors=True)
    elapsed = time.time() - start
    report = parse_report(stderr_text)
    uefi_report = parse_uefi_report(stderr_text)
    print("harness: QEMU exit %s after %.1f s" % (proc.returncode, elapsed))
    if mark_time is not None:
        print("harness: %r seen %.1f s before QEMU's end" % (args.mark_serial, end_time - mark_time))
    if report is not None:
        print("harness: report: " + " ".join("%s=%s" % kv for kv in report.items()))
    if uefi_report is not None:
        for line in stderr_text.splitlines():
            if line.startswith("TKU"):
                print("harness: " + line)

    killed = re.search(r"terminating on signal \d+[^\n]*", stderr_text)
    if killed and proc.returncode == 0:
        failures.append("QEMU was stopped from outside the harness (%s)" % killed.group(0))
    if crashed is not None:
        failures.append("the serial console shows an exception (%r)" % crashed)
    if refused is None:
        refused = next((p for p in args.refuse_serial if re.search(p, final_serial)), None)
    if refused is not None:
        failures.append("serial console showed the refused %r" % refused)
    for p in args.expect_serial:
        if re.search(p, final_serial):
            print("harness: serial console showed %r" % p)
        else:
            failures.append("serial console never showed %r" % p)
    if args.expect_serial and not report_wanted:
        if report is not None:
            failures.append("the test kernel ran, but the image had to return to the firmware")
    elif args.no_report:
        if report is not None:
            failures.append("the test kernel ran, but the image had to return to the firmware")
    elif args.expect_halt is not None:
        if report is not None:
            failures.append("the test kernel ran although the boot wrapper had to halt")
        if halted is None:
            failures.append("no halt seen within %.0f s: a hang" % args.timeout)
        elif halted[1] != args.expect_halt:
            failures.append("halted with %r, expected %r" % (halted[1], args.expect_halt))
        else:
            print("harness: halted at 0x%08x with %r" % halted)
            if args.expect_halt_pc:
                names = dict(syms, load=args.load_addr or 0)
                want = eval(args.expect_halt_pc, {"__builtins__": {}}, names) & 0xffffffff
                if halted[0] != want:
                    failures.append("halt loop at 0x%08x, expected 0x%08x" % (halted[0], want))
    else:
        if report is None:
            if halted is not None:
                failures.append("boot wrapper halted at 0x%08x: %r" % halted)
            elif crashed is not None:
                failures.append("no report")
            else:
                failures.append("no report within %.0f s" % args.timeout)
        else:
            if proc.returncode != 0 or report.get("checksum") != "ok":
                failures.append("kernel body checksum wrong (%s vs %s)"
                                % (report.get("sum"), report.get("want")))
            for e in args.expect:
                k, v = e.split("=", 1)
                got = report.get(k)
                if got is None or int(got, 16) != int(v, 16):
                    failures.append("%s: got %s, expected %s" % (k, got, v))
            if args.expect_hyp and int(report["cpsr"], 16) & 0x1f != 0x1a:
                failures.append("CPSR 0x%s: not HYP mode" % report["cpsr"])
            if args.expect_svc:
                cpsr = int(report["cpsr"], 16)
                if cpsr & 0x1f != 0x13 or cpsr & 0xc0 != 0xc0:
                    failures.append("CPSR 0x%08x: not SVC with IRQ and FIQ masked" % cpsr)
            if args.icount:
                count = (int(report["cnthi"], 16) << 32) | int(report["cntlo"], 16)
                freq = int(report["cntfrq"], 16)
                if freq == 0:
                    failures.append("no generic timer on this board")
                else:
                    insns = count * 1000000000 // freq
                    print("harness: guest instructions to kernel entry (icount shift=0): "
                          "about %d (%d timer ticks at %d Hz)" % (insns, count, freq))
            if args.uefi_check and uefi_report is None:
                failures.append("the test kernel printed no TKU lines")
            elif args.uefi_check:
                names = report_names(report, uefi_report)
                names.update(check_helpers(names, final_serial, None if mark_time is None
                                           else end_time - mark_time))
                for expr in args.uefi_check:
                    try:
                        ok = eval(expr, {"__builtins__": {"len": len, "any": any, "all": all, "int": int,
                                                          "sorted": sorted, "set": set,
                                                          "min": min, "max": max,
                                                          "bytes": bytes}},
                                  names)
                    except Exception as e:  # a key the kernel did not report, say
                        failures.append("check %r: %s: %s" % (expr, type(e).__name__, e))
                        continue
                    if not ok:
                        used = sorted(set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", expr)) & set(names))
                        failures.append("check %r is false (%s)" % (expr, ", ".join(
                            "%s=%s" % (k, hex(names[k]) if isinstance(names[k], int)
                                       else repr(names[k])) for k in used if not callable(names[k]))))
                    else:
                        print("harness: check %r holds" % expr)
    if failures:
        for f in failures:
            print("FAIL: " + f)
        lines = stderr_text.strip().splitlines()
        if lines:
            print("--- QEMU stderr (last lines) ---\n" + "\n".join(lines[-10:]))
        if serial_tail:
            print("--- serial (last lines) ---\n" + serial_tail)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["processor"]:
        # The processor checks share this module's helpers.
        sys.modules.setdefault("harness", sys.modules["__main__"])
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import processor_checks
        sys.exit(processor_checks.main(sys.argv[2:]))
    sys.exit(main())
