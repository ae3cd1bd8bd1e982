"""The harness's checks of what a run saw (qemu_run.Run) against the
options: the test kernel's report lines ("TK", and "TKU" on the UEFI
roads), the serial console, the halt message and where the halt loop runs,
the halted copy's memory and the gdbstub stops of the placement tests.

A run ends in one of three outcomes, checked by outcome_failures(): no
report wanted (serial texts only, or the image must return to the
firmware), a halt with a message, or the kernel's report. The report's
checks are the rows of REPORT_CHECKS, one function each.
"""
import hashlib
import re
import zlib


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


def report_wanted(args):
    """Whether the run must end in the test kernel's report."""
    return not args.no_report and (
        args.expect or args.uefi_check or args.expect_svc or args.expect_hyp or args.icount
        or not args.expect_serial)


def halt_state_failures(mon, syms, image, pc, expected):
    """--check-halt-state at a halt: in the running copy, every startup_got
    slot and the stack-guard slot hold run-time addresses, and the driver's
    records hold the kernel address, machine number and an empty arena above
    the stack."""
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


def gdb_stop_failures(args, syms, r4_at):
    """--mark-at-placement and --expect-in-place, through the gdbstub:
    R4_AT(addr) is r4 the first time the machine runs ADDR, or None when it
    never does."""
    if args.mark_at_placement is not None:
        addr = args.load_addr + syms["check_placement"]
        r4 = r4_at(addr)
        if r4 is None:
            return ["the image never reached check_placement at 0x%08x" % addr]
        print("harness: r4 at check_placement 0x%08x" % r4)
        if r4 & 1 != args.mark_at_placement:
            return ["r4 0x%08x at check_placement: cache-off mark %d, expected %d"
                    % (r4, r4 & 1, args.mark_at_placement)]
    if args.expect_in_place:
        # A moved image reaches the common middle only in its copy.
        addr = args.load_addr + syms["prepare_and_unpack"]
        if r4_at(addr) is None:
            return ["the image did not reach prepare_and_unpack where it was loaded (0x%08x): "
                    "it moved" % addr]
        print("harness: the image reached prepare_and_unpack in place, at 0x%08x" % addr)
    return []


def show_seen(args, run, report, uefi_report):
    print("harness: QEMU exit %s after %.1f s" % (run.returncode, run.elapsed))
    if run.mark_time is not None:
        print("harness: %r seen %.1f s before QEMU's end" % (args.mark_serial, run.marked_for()))
    if report is not None:
        print("harness: report: " + " ".join("%s=%s" % kv for kv in report.items()))
    if uefi_report is not None:
        for line in run.stderr_text.splitlines():
            if line.startswith("TKU"):
                print("harness: " + line)


def serial_failures(args, run):
    """QEMU stopped from outside, a firmware exception, a refused serial
    text, an --expect-serial text missing."""
    failures = []
    killed = re.search(r"terminating on signal \d+[^\n]*", run.stderr_text)
    if killed and run.returncode == 0:
        failures.append("QEMU was stopped from outside the harness (%s)" % killed.group(0))
    if run.crashed is not None:
        failures.append("the serial console shows an exception (%r)" % run.crashed)
    refused = run.refused
    if refused is None:
        refused = next((p for p in args.refuse_serial if re.search(p, run.serial)), None)
    if refused is not None:
        failures.append("serial console showed the refused %r" % refused)
    for p in args.expect_serial:
        if re.search(p, run.serial):
            print("harness: serial console showed %r" % p)
        else:
            failures.append("serial console never showed %r" % p)
    return failures


def halt_failures(args, run, report, syms):
    """--expect-halt: no report, a halt within the time, its message and,
    with --expect-halt-pc, where its loop runs."""
    failures = []
    if report is not None:
        failures.append("the test kernel ran although the boot wrapper had to halt")
    if run.halted is None:
        failures.append("no halt seen within %.0f s: a hang" % args.timeout)
    elif run.halted[1] != args.expect_halt:
        failures.append("halted with %r, expected %r" % (run.halted[1], args.expect_halt))
    else:
        print("harness: halted at 0x%08x with %r" % run.halted)
        if args.expect_halt_pc:
            names = dict(syms, load=args.load_addr or 0)
            want = eval(args.expect_halt_pc, {"__builtins__": {}}, names) & 0xffffffff
            if run.halted[0] != want:
                failures.append("halt loop at 0x%08x, expected 0x%08x" % (run.halted[0], want))
    return failures


def checksum_failures(args, run, report, uefi_report):
    if run.returncode != 0 or report.get("checksum") != "ok":
        return ["kernel body checksum wrong (%s vs %s)" % (report.get("sum"), report.get("want"))]
    return []


def expect_failures(args, run, report, uefi_report):
    failures = []
    for e in args.expect:
        k, v = e.split("=", 1)
        got = report.get(k)
        if got is None or int(got, 16) != int(v, 16):
            failures.append("%s: got %s, expected %s" % (k, got, v))
    return failures


def hyp_failures(args, run, report, uefi_report):
    if args.expect_hyp and int(report["cpsr"], 16) & 0x1f != 0x1a:
        return ["CPSR 0x%s: not HYP mode" % report["cpsr"]]
    return []


def svc_failures(args, run, report, uefi_report):
    if args.expect_svc:
        cpsr = int(report["cpsr"], 16)
        if cpsr & 0x1f != 0x13 or cpsr & 0xc0 != 0xc0:
            return ["CPSR 0x%08x: not SVC with IRQ and FIQ masked" % cpsr]
    return []


def icount_failures(args, run, report, uefi_report):
    if not args.icount:
        return []
    count = (int(report["cnthi"], 16) << 32) | int(report["cntlo"], 16)
    freq = int(report["cntfrq"], 16)
    if freq == 0:
        return ["no generic timer on this board"]
    insns = count * 1000000000 // freq
    print("harness: guest instructions to kernel entry (icount shift=0): "
          "about %d (%d timer ticks at %d Hz)" % (insns, count, freq))
    return []


CHECK_BUILTINS = {"len": len, "any": any, "all": all, "int": int, "sorted": sorted, "set": set,
                  "min": min, "max": max, "bytes": bytes}


def uefi_check_failures(args, run, report, uefi_report):
    if not args.uefi_check:
        return []
    if uefi_report is None:
        return ["the test kernel printed no TKU lines"]
    failures = []
    names = report_names(report, uefi_report)
    names.update(check_helpers(names, run.serial, run.marked_for()))
    for expr in args.uefi_check:
        try:
            ok = eval(expr, {"__builtins__": CHECK_BUILTINS}, names)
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
    return failures


# The checks of a run that ended in the kernel's report, in order: each
# row is f(args, run, report, uefi_report) -> failures.
REPORT_CHECKS = [checksum_failures, expect_failures, hyp_failures, svc_failures,
                 icount_failures, uefi_check_failures]


def outcome_failures(args, run, report, uefi_report, syms):
    if (args.expect_serial and not report_wanted(args)) or args.no_report:
        if report is not None:
            return ["the test kernel ran, but the image had to return to the firmware"]
        return []
    if args.expect_halt is not None:
        return halt_failures(args, run, report, syms)
    if report is None:
        if run.halted is not None:
            return ["boot wrapper halted at 0x%08x: %r" % run.halted]
        if run.crashed is not None:
            return ["no report"]
        return ["no report within %.0f s" % args.timeout]
    failures = []
    for check in REPORT_CHECKS:
        failures += check(args, run, report, uefi_report)
    return failures
