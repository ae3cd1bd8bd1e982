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

A boot goes through three files, one concern each:
  machine.py        the QEMU command line: board and processor (--machine,
                    --cpu, from boards.cmake), memory, and the road the image
                    comes by (ROADS: one row per road)
  qemu_run.py       the run: QEMU started and watched (monitor, serial
                    console, gdbstub, software TPM) until it halts, hangs,
                    crashes or ends
  report_checks.py  what the run saw against the options: the test kernel's
                    report (REPORT_CHECKS: one row per check), the serial
                    console, the halt and its place
  shell_starts.py   several starts through the firmware's shell, each with
                    its own texts and status (--shell-start)
This file holds the options and ties the three together. A new board is a
row of QEMU_BOARDS in boards.cmake; a new case is a row of a case table in
CMakeLists.txt, uefi_tests.cmake or processor_tests.cmake.

Exit status 0 when what was seen matches every expectation.
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from elf_symbols import elf_symbols  # noqa: E402
import machine  # noqa: E402
import qemu_run  # noqa: E402
import report_checks  # noqa: E402
import shell_starts  # noqa: E402


def parse_args(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--machine", required=True)
    ap.add_argument("--cpu")
    ap.add_argument("--mem")
    ap.add_argument("--image", required=True)
    ap.add_argument("--road", choices=list(machine.ROADS), default="kernel",
                    help=machine.roads_help())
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
    ap.add_argument("--shell-start", metavar="LINE|STATUS|REGEX...", action="append", default=[],
                    help="uefi-disk road: a start run by the shell before the --startup-nsh "
                    "lines, which must print each REGEX in order and return STATUS (hex) to the "
                    "shell (repeatable; see shell_starts.py)")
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
    return ap.parse_args(argv)


def main(argv):
    args = parse_args(argv)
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
    if args.mark_at_placement is not None and args.expect_in_place:
        print("harness: --mark-at-placement and --expect-in-place exclude each other")
        return 1

    at_gdb = None
    if args.mark_at_placement is not None or args.expect_in_place:
        def at_gdb(sock, proc):
            return report_checks.gdb_stop_failures(
                args, syms, lambda addr: qemu_run.gdb_r4_at(sock, proc, addr, args.timeout))
    at_halt = None
    if args.check_halt_state:
        def at_halt(mon, pc):
            return report_checks.halt_state_failures(mon, syms, image, pc, args.check_halt_state)

    work = tempfile.mkdtemp(prefix="qemu-harness-")
    try:
        uefi_road = machine.is_uefi_road(args.road)
        cmd = machine.machine_command(args, work, syms)
        run = qemu_run.run_machine(args, cmd, work, uefi_road, report_checks.report_wanted(args),
                                   halt_code=halt_code, at_gdb=at_gdb, at_halt=at_halt)
    except (machine.SetupError, qemu_run.SwtpmError) as e:
        print("harness: %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

    report = report_checks.parse_report(run.stderr_text)
    uefi_report = report_checks.parse_uefi_report(run.stderr_text)
    report_checks.show_seen(args, run, report, uefi_report)
    failures = run.failures + report_checks.serial_failures(args, run) + \
        report_checks.outcome_failures(args, run, report, uefi_report, syms) + \
        shell_starts.start_failures(args.shell_start, run.serial)
    if failures:
        for f in failures:
            print("FAIL: " + f)
        lines = run.stderr_text.strip().splitlines()
        if lines:
            print("--- QEMU stderr (last lines) ---\n" + "\n".join(lines[-10:]))
        if run.serial_tail:
            print("--- serial (last lines) ---\n" + run.serial_tail)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["processor"]:
        import processor_checks
        sys.exit(processor_checks.main(sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
