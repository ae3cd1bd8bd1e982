"""One run of QEMU for the harness: start the machine, watch it until it
halts, hangs, crashes or ends, and gather what it said.

While QEMU runs, the run asks the monitor for the registers: a processor
parked on a branch-to-itself (HALT_LOOP_INSN) is a halt, with r0 pointing at
its message. On the UEFI roads it reads the serial console instead (the
firmware's own code runs there) and stops at once on a firmware exception
(CRASH_TEXTS). Also here: the software TPM, the serial pipe with typed keys,
U-Boot's command recipe and the gdbstub stop used by the placement checks.
"""
import os
import re
import socket
import subprocess
import threading
import time

HALT_LOOP_INSN = 0xeafffffe  # b .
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


def gdb_args(sock):
    """QEMU arguments that start the machine stopped, under a gdbstub on SOCK."""
    return ["-S", "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % sock,
            "-gdb", "chardev:gdb0"]


def free_port():
    """A TCP port on the loopback interface that nothing listens on now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def clean_serial(raw):
    """Serial console text without terminal escape sequences, CRs and NULs."""
    text = re.sub(rb"\x1b\[[0-9;=?]*[A-Za-z@]", b"", raw)
    text = re.sub(rb"\x1b[()][A-Za-z0-9]", b"", text)
    text = re.sub(rb"\x1b[A-Za-z=>78]", b"", text)
    return text.replace(b"\r", b"").replace(b"\0", b"").decode(errors="replace")


class SwtpmError(RuntimeError):
    """The software TPM could not be started."""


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
            raise SwtpmError("swtpm did not open its control socket")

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


class Run:
    """What one run saw: QEMU's exit status and standard error (the test
    kernel's report), the serial console's text, the halt (PC, message) if
    any, the firmware exception or refused serial text that ended it, when
    --mark-serial first matched, and the failures found while it ran."""

    def __init__(self):
        self.returncode = None
        self.stderr_text = ""
        self.serial = ""
        self.serial_tail = ""
        self.halted = None
        self.crashed = None
        self.refused = None
        self.mark_time = None
        self.end_time = None
        self.elapsed = 0.0
        self.failures = []

    def marked_for(self):
        """Seconds from the first --mark-serial match to QEMU's end, or None."""
        return None if self.mark_time is None else self.end_time - self.mark_time


def run_machine(args, cmd, work, uefi_road, report_wanted, halt_code=None, at_gdb=None,
                at_halt=None):
    """Runs CMD (from machine_command) and watches it as the options ask.
    AT_GDB(sock, proc), given when the machine starts under the gdbstub,
    returns failures seen through it before the watch starts; AT_HALT(mon, pc)
    returns failures found in memory at a halt with the expected message.
    HALT_CODE: halt_with_message's bytes up to its loop, which must precede
    any halt's PC."""
    run = Run()
    mon_path = os.path.join(work, "mon")
    gdb_sock = os.path.join(work, "gdb.sock")
    if at_gdb is not None:
        cmd = cmd + gdb_args(gdb_sock)
    swtpm = None
    if args.tpm:
        try:
            swtpm = Swtpm(work)
        except OSError as e:
            raise SwtpmError(str(e))
        cmd = cmd + swtpm.qemu_args()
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
    try:
        if at_gdb is not None:
            run.failures += at_gdb(gdb_sock, proc)
        try:
            mon = Monitor(mon_path, deadline)
        except OSError:
            mon = None
        while mon is not None and proc.poll() is None and time.time() < deadline:
            time.sleep(0.2 if uefi_road else 0.5)
            if proc.poll() is not None:
                break
            if uefi_road or args.expect_serial or args.refuse_serial:
                text = serial_text()
                if recipe is not None:
                    recipe.step(serial)
                if args.mark_serial and run.mark_time is None and re.search(args.mark_serial, text):
                    run.mark_time = time.time()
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
                    run.crashed = next((p for p in CRASH_TEXTS if re.search(p, scope)), None)
                    if run.crashed is not None:
                        break
                run.refused = next((p for p in args.refuse_serial if re.search(p, text)), None)
                if run.refused is not None:
                    break
                if args.expect_serial and not report_wanted:
                    if all(re.search(p, text) for p in args.expect_serial):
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
                run.halted = (pc, msg)
                if halt_code is not None:
                    # The code before the loop must be halt_with_message's own,
                    # wherever the image (or its moved copy) lies.
                    seen = mon.read_bytes(pc - len(halt_code) + 4, len(halt_code))
                    if seen != halt_code:
                        run.halted = (pc, "<a branch-to-self outside halt_with_message>")
                # A halt with the expected message ends the wait at once; any
                # other branch-to-self is watched until the timeout.
                if args.expect_halt is None or msg == args.expect_halt or \
                        not args.expect_halt:
                    if at_halt is not None and msg == args.expect_halt:
                        run.failures += at_halt(mon, pc)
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
        run.end_time = time.time()
        if serial is not None:
            serial.close()
        if swtpm is not None:
            swtpm.stop()
    errf.seek(0)
    run.stderr_text = errf.read()
    errf.close()
    run.serial = serial_text()
    run.serial_tail = "\n".join(run.serial.strip().splitlines()[-(30 if uefi_road else 8):])
    run.returncode = proc.returncode
    run.elapsed = time.time() - start
    return run
