"""The harness's processor checks (harness.py processor ...): boots an image
on QEMU under its gdbstub and checks what the processor table did on that
processor.

QEMU starts halted; gdb reads MIDR, sets a watchpoint on the kernel's first
word (the decompressor's first output) and, when it fires, reads SCTLR,
TTBR0, DACR, TTBCR and the 16 KiB page directory below the kernel; then a
breakpoint at the kernel's entry reads the state the kernel is entered in.
The test kernel's own report (semihosting, QEMU's standard error) gives the
registers it saw and its body checksum.

By default the machine is QEMU's "none" board with RAM at 0 and the image,
a device tree and a small shim placed by the generic loader; the shim sets
r0-r2 and enters the image at its first word.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time

from elf_symbols import elf_symbols
from report_checks import parse_report


# Enters uefi_handover_entry the way the EFI stub does, in one of the states
# the firmware can leave: SVC or HYP, translation off or on (a flat map with
# caches on: short descriptors for PL1, long descriptors for HYP).
UEFI_SHIM = """
        .syntax unified
        .arm
        .arch armv7-a
        .arch_extension virt
        .set MMU_ON, %(mmu_on)d
        .set DIRTY_HYP, %(dirty_hyp)d
start:  mrs     r0, cpsr
        and     r0, r0, #0x1f
        cmp     r0, #0x1a
        beq     hyp
        .if MMU_ON
        ldr     r3, v_table             @ 4096 sections, normal write-back
        mov     r1, #0
        ldr     r2, v_sect
1:      orr     r4, r1, r2
        str     r4, [r3, r1, lsr #18]
        adds    r1, r1, #0x100000
        bne     1b
        mov     r0, #0
        mcr     p15, 0, r0, c2, c0, 2   @ TTBCR
        mcr     p15, 0, r3, c2, c0, 0   @ TTBR0
        mvn     r0, #0
        mcr     p15, 0, r0, c3, c0, 0   @ DACR: all manager
        mcr     p15, 0, r0, c8, c7, 0   @ TLBIALL
        dsb
        isb
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #0x1000
        orr     r0, r0, #0x5            @ M, C, I
        mcr     p15, 0, r0, c1, c0, 0
        isb
        .endif
        b       go
hyp:
        .if DIRTY_HYP
%(dirty)s
        .endif
        .if MMU_ON
        ldr     r3, v_table             @ four 1 GiB blocks, long descriptors
        ldr     r0, v_dev
        mov     r1, #0
        strd    r0, r1, [r3]
        ldr     r0, v_mem
        add     r0, r0, #0x40000000
        strd    r0, r1, [r3, #8]
        add     r0, r0, #0x40000000
        strd    r0, r1, [r3, #16]
        add     r0, r0, #0x40000000
        strd    r0, r1, [r3, #24]
        mov     r1, #0
        mcrr    p15, 4, r3, r1, c2      @ HTTBR
        ldr     r0, v_htcr
        mcr     p15, 4, r0, c2, c0, 2   @ HTCR
        ldr     r0, v_hmair
        mcr     p15, 4, r0, c10, c2, 0  @ HMAIR0
        mcr     p15, 4, r0, c8, c7, 0   @ TLBIALLH
        dsb
        isb
        mrc     p15, 4, r0, c1, c0, 0
        orr     r0, r0, #0x1000
        orr     r0, r0, #0x5            @ M, C, I
        orr     r0, r0, #0x40000000     @ TE: the entry must clear it
        mcr     p15, 4, r0, c1, c0, 0   @ HSCTLR
        isb
        .endif
go:     ldr     r0, v_kernel
        ldr     r1, v_tree
        ldr     r2, v_size
        ldr     r3, v_entry
        mov     pc, r3
v_table: .word  %(table)d
v_sect: .word   0xc0e                   @ AP full, C, B, section
v_dev:  .word   0x00000745              @ block, AttrIndx 1 (device), AP[1], SH inner, AF
v_mem:  .word   0x00000741              @ block, AttrIndx 0 (normal WB), AP[1], SH inner, AF
v_htcr: .word   0x80003500              @ RES1, inner shareable, write-back walks, T0SZ 0
v_hmair: .word  0x000004ff              @ attr0 normal write-back, attr1 device
v_kernel: .word %(kernel)d
v_tree: .word   %(tree)d
v_size: .word   %(size)d
v_entry: .word  %(entry)d
"""


# HYP configuration that a previous owner of HYP mode might leave, each field
# one that hyp_mode_init must reset and none that stops the shim itself: HCR
# traps set/way maintenance (TSW), HCPTR traps CP10 and CP11, HSTR traps
# CP15 c15, HDCR traps debug ROM access (TDRA) and counters (TPM) besides its
# HPMN, VPIDR and VMPIDR show other identification values, HSCTLR has its
# instruction cache on. Run in HYP mode.
DIRTY_HYP = """
        ldr     r0, =0x00400000
        mcr     p15, 4, r0, c1, c1, 0   @ HCR
        mov     r0, #0xc00
        mcr     p15, 4, r0, c1, c1, 2   @ HCPTR
        mov     r0, #0x8000
        mcr     p15, 4, r0, c1, c1, 3   @ HSTR
        mrc     p15, 4, r0, c1, c1, 1
        orr     r0, r0, #0x840
        mcr     p15, 4, r0, c1, c1, 1   @ HDCR
        ldr     r0, =0x12345678
        mcr     p15, 4, r0, c0, c0, 0   @ VPIDR
        ldr     r0, =0x8000abcd
        mcr     p15, 4, r0, c0, c0, 5   @ VMPIDR
        mrc     p15, 4, r0, c1, c0, 0
        orr     r0, r0, #0x1000
        mcr     p15, 4, r0, c1, c0, 0   @ HSCTLR: instruction cache on
        isb
        b       1f
        .ltorg
1:
"""

# The boot-loader shim with the HYP configuration dirtied first: r0 = 0,
# r1 and r2 as a boot loader sets them, then the image's first word.
BOOT_SHIM_DIRTY = """
        .syntax unified
        .arm
        .arch armv7-a
        .arch_extension virt
%(dirty)s
        mov     r0, #0
        ldr     r1, =%(r1)d
        ldr     r2, =%(tree)d
        ldr     pc, =%(entry)d
        .ltorg
"""


def assemble_shim(work, name, text):
    src = os.path.join(work, name + ".s")
    obj = os.path.join(work, name + ".o")
    out = os.path.join(work, name + ".bin")
    with open(src, "w") as f:
        f.write(text)
    subprocess.run(["arm-none-eabi-as", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, out], check=True)
    return out


def build_uefi_shim(work, mmu_on, table, kernel, tree, size, entry, dirty_hyp=False):
    return assemble_shim(work, "uefi_shim", UEFI_SHIM % {
        "mmu_on": 1 if mmu_on else 0, "dirty_hyp": 1 if dirty_hyp else 0, "dirty": DIRTY_HYP,
        "table": table, "kernel": kernel, "tree": tree, "size": size, "entry": entry})


def expected_directory(kaddr, code_addr, flags):
    d = (kaddr - 0x4000) & ~0x3fff
    ws = d & ~0x3ffff
    we = ws + 0x10000000
    p = code_addr >> 20
    ent = []
    for i in range(4096):
        s = i << 20
        if i in (p, p + 1):
            ent.append(s | 0xc00 | flags)
        elif ws <= s < we or (we > 0xffffffff and s >= ws):
            ent.append(s | 0xc02 | flags)
        else:
            ent.append(s | 0xc12)
    return d, ent


def main(argv):
    ap = argparse.ArgumentParser(prog="harness.py processor")
    ap.add_argument("--machine", default="none")
    ap.add_argument("--cpu", required=True)
    ap.add_argument("--mem", default="64M")
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True, help="the image's ELF, for its symbols")
    ap.add_argument("--kernel-road", action="store_true", help="QEMU's -kernel loader instead of the shim")
    ap.add_argument("--load-addr", type=lambda v: int(v, 0), default=0x01000000)
    ap.add_argument("--dts", help="device tree source, compiled with dtc and placed at --dtb-addr")
    ap.add_argument("--dtb-addr", type=lambda v: int(v, 0), default=0x03000000)
    ap.add_argument("--r1", type=lambda v: int(v, 0), default=0x12345)
    ap.add_argument("--midr", type=lambda v: int(v, 0), required=True, help="MIDR QEMU must report")
    ap.add_argument("--run", type=lambda v: int(v, 0), required=True, help="expected kernel address")
    ap.add_argument("--during", choices=["mmu", "pu", "cache", "none", "firmware", "hyp-firmware"],
                    required=True,
                    help="translation and caches expected during decompression")
    ap.add_argument("--mode", choices=["svc", "hyp"], default="svc", help="mode the kernel starts in")
    ap.add_argument("--pgdir-flags", type=lambda v: int(v, 0),
                    help="check the whole page directory with these family flags")
    ap.add_argument("--dacr", type=lambda v: int(v, 0))
    ap.add_argument("--ttbcr", type=lambda v: int(v, 0))
    ap.add_argument("--hyp-regs", action="store_true",
                    help="check the HYP registers at kernel entry as the HYP stub leaves them")
    ap.add_argument("--uefi", choices=["mmu-off", "mmu-on"],
                    help="enter uefi_handover_entry (r0 = --run, r1 = the tree, r2 = its size) from a shim "
                         "that leaves translation and caches off or on, in the machine's entry mode")
    ap.add_argument("--entry-mode", type=lambda v: int(v, 0),
                    help="shim road: enter the image in this privileged mode (IRQ and FIQ masked)")
    ap.add_argument("--hyp-move", type=lambda v: int(v, 0), metavar="LOAD",
                    help="the image, loaded at LOAD in HYP boot mode, moves itself: check that the HYP "
                         "vector base is moved to the copy's hyp_trap_table before the copy is made")
    ap.add_argument("--expect-move", action="store_true",
                    help="the image must have moved itself above the kernel before decompressing")
    ap.add_argument("--expect-deferred", action="store_true",
                    help="shim road: the kernel address lies in the cache-deferral window, so the first "
                         "clean (the self-move's) runs with the cache-off mark set and the caches off")
    ap.add_argument("--firmware-table", type=lambda v: int(v, 0), default=0x47f00000,
                    help="where the --uefi mmu-on shim puts its translation table")
    ap.add_argument("--secure", action="store_true",
                    help="the core starts in the Secure state (a core with the security extensions on the "
                         "'none' board): read the Secure copies of the banked registers")
    ap.add_argument("--dirty-hyp", action="store_true",
                    help="shim road in HYP mode: the shim first leaves trap, identification and "
                         "debug values in the HYP registers, which the stub must reset")
    ap.add_argument("--timeout", type=float, default=90)
    args = ap.parse_args(argv)

    syms = elf_symbols(args.elf)
    work = tempfile.mkdtemp(prefix="qemu-processor-")
    failures = []
    try:
        sock = os.path.join(work, "gdb.sock")
        cmd = ["qemu-system-arm", "-M", args.machine, "-cpu", args.cpu, "-m", args.mem,
               "-display", "none", "-nic", "none", "-serial", "null",
               "-semihosting-config", "enable=on,target=native", "-S",
               "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % sock, "-gdb", "chardev:gdb0"]
        if args.kernel_road:
            cmd += ["-kernel", args.image]
            if args.dts:
                dtb = os.path.join(work, "t.dtb")
                subprocess.run(["dtc", "-q", "-O", "dtb", "-o", dtb, args.dts], check=True)
                cmd += ["-dtb", dtb]
            load = None
        else:
            dtb = os.path.join(work, "t.dtb")
            subprocess.run(["dtc", "-q", "-O", "dtb", "-o", dtb, args.dts], check=True)
            shim = os.path.join(work, "shim.bin")
            shim_addr = args.dtb_addr + 0x100000
            if args.uefi:
                shim = build_uefi_shim(work, args.uefi == "mmu-on", args.firmware_table, args.run,
                                       args.dtb_addr, os.path.getsize(dtb),
                                       args.load_addr + syms["uefi_handover_entry"], args.dirty_hyp)
                # bss as the PE loader would not leave it: the entry must clear it
                junk = os.path.join(work, "junk.bin")
                with open(junk, "wb") as f:
                    f.write(b"\xa5" * (syms["__bss_end"] - syms["__bss_start"]))
                cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on"
                        % (junk, args.load_addr + syms["__bss_start"])]
            elif args.dirty_hyp:
                shim = assemble_shim(work, "boot_shim", BOOT_SHIM_DIRTY % {
                    "dirty": DIRTY_HYP, "r1": args.r1, "tree": args.dtb_addr, "entry": args.load_addr})
            else:
                # msr cpsr_c, #mode (or a no-op); mov r0, #0; ldr r1-r2; ldr pc
                first = 0xe321f000 | 0xc0 | args.entry_mode if args.entry_mode else 0xe1a00000
                words = [first, 0xe3a00000, 0xe59f1004, 0xe59f2004, 0xe59ff004,
                         args.r1, args.dtb_addr, args.load_addr]
                with open(shim, "wb") as f:
                    f.write(b"".join(struct.pack("<I", w) for w in words))
            cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (args.image, args.load_addr),
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (dtb, args.dtb_addr),
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (shim, shim_addr),
                    "-device", "loader,addr=0x%x,cpu-num=0" % shim_addr]
            load = args.load_addr
        kaddr = args.run
        pgdir = (kaddr - 0x4000) & ~0x3fff
        dump = os.path.join(work, "pgdir.bin")
        hvdump = os.path.join(work, "hvbar.bin")
        # Register names differ between QEMU's processor models (banked
        # Secure copies, 64-bit TTBR0 on LPAE cores): each key is read from
        # the first name the model has, through gdb's Python.
        sec = ["_S"] if args.secure else []
        regs = {
            "sctlr": ["SCTLR" + x for x in sec] + ["SCTLR"],
            "ttbr0": [n + x for x in sec for n in ("TTBR0", "TTBR0_EL1")] + ["TTBR0_EL1", "TTBR0"],
            "dacr": ["DACR" + x for x in sec] + ["DACR"],
            "ttbcr": ["TTBCR" + x for x in sec] + ["TTBCR"],
        }
        hyp_names = [("hvbar", ["VBAR_EL2"]), ("hcr", ["HCR"]), ("hcptr", ["CPTR_EL2"]),
                     ("hstr", ["HSTR_EL2"]), ("hsctlr", ["SCTLR_EL2"]), ("hdcr", ["MDCR_EL2"]),
                     ("vpidr", ["VPIDR"]), ("vmpidr", ["VMPIDR"])]

        def py_reads(prefix, items):
            return "".join("python show(%r, %r)\n" % (prefix + k, names) for k, names in items)

        hyp = ""
        if args.hyp_regs:
            hyp = py_reads("", hyp_names)
            hyp += "dump binary memory %s $VBAR_EL2 $VBAR_EL2+32\n" % hvdump
            regs["hsctlr"] = ["SCTLR_EL2"]
        move = move_after = ""
        mv_before = os.path.join(work, "trap_before.bin")
        mv_after = os.path.join(work, "trap_after.bin")
        if args.expect_deferred:
            move += """hbreak *0x%x
continue
python show("d_r4", ["r4"])
python show("d_sctlr", %r)
delete
""" % (args.load_addr + syms["cache_clean_for_cpu"], regs["sctlr"])
        if args.hyp_move is not None:
            # First call of hyp_call_set_vector_base: the one of the move.
            move = """hbreak *0x%x
continue
python show("m_r0", ["r0"])
python show("m_cpsr", ["cpsr"])
set $mv = $r0
dump binary memory %s $r0 $r0+32
delete
hbreak *$lr
continue
python show("m_hvbar", ["VBAR_EL2"])
delete
""" % (args.hyp_move + syms["hyp_call_set_vector_base"], mv_before)
            move_after = 'python show("w_hvbar", ["VBAR_EL2"])\n'
            move_after += "dump binary memory %s $mv $mv+32\n" % mv_after
        script = """set pagination off
set confirm off
set architecture arm
python
def show(key, names):
    for n in names:
        try:
            v = gdb.parse_and_eval("$" + n)
            if v.type.code == gdb.TYPE_CODE_VOID:
                continue
            print("%%s=%%x" %% (key, int(v) & 0xffffffff))
            return
        except gdb.error:
            pass
end
target remote %(sock)s
python show("midr", ["MIDR"])
python show("mpidr", ["VMPIDR"])
%(move)swatch *(unsigned int *)0x%(k)x
continue
python show("w_pc", ["pc"])
%(wregs)sdump binary memory %(dump)s 0x%(d)x 0x%(de)x
%(move_after)sdelete
hbreak *0x%(k)x
continue
python show("e_pc", ["pc"])
python show("e_cpsr", ["cpsr"])
python show("e_sctlr", %(sctlr)r)
%(hyp)sdelete
continue
""" % {"sock": sock, "k": kaddr, "dump": dump, "d": pgdir, "de": pgdir + 0x4000, "hyp": hyp,
       "wregs": py_reads("w_", regs.items()), "sctlr": regs["sctlr"], "move": move, "move_after": move_after}
        gdbcmds = os.path.join(work, "cmds.gdb")
        with open(gdbcmds, "w") as f:
            f.write(script)
        errpath = os.path.join(work, "qemu.err")
        print("harness: " + " ".join(cmd), flush=True)
        with open(errpath, "w") as errf:
            qemu = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=errf)
            for _ in range(200):            # QEMU creates the gdb socket first
                if os.path.exists(sock) or qemu.poll() is not None:
                    break
                time.sleep(0.05)
            try:
                g = subprocess.run(["gdb-multiarch", "-q", "-nx", "-batch", "-x", gdbcmds],
                                   capture_output=True, text=True, timeout=args.timeout)
                gout = g.stdout + g.stderr
                qemu.wait(timeout=20)
            except subprocess.TimeoutExpired:
                gout = ""
                failures.append("timeout after %.0f s" % args.timeout)
            finally:
                if qemu.poll() is None:
                    qemu.kill()
                qemu.wait()
        with open(errpath, errors="replace") as f:
            qerr = f.read()
        seen = dict(re.findall(r"^(\w+)=([0-9a-f]+)$", gout, re.M))
        seen = {k: int(v, 16) for k, v in seen.items()}
        report = parse_report(qerr)
        print("harness: gdb saw " + " ".join("%s=%x" % kv for kv in seen.items()))
        print("harness: kernel report: %s" % (" ".join("%s=%s" % kv for kv in report.items())
                                               if report else None))

        def need(key):
            if key not in seen:
                failures.append("gdb did not read %s" % key)
                return None
            return seen[key]

        midr = need("midr")
        if midr is not None and midr != args.midr:
            failures.append("MIDR 0x%08x, expected 0x%08x" % (midr, args.midr))
        s = need("w_sctlr")
        if s is not None:
            want = {"mmu": (1, 1), "pu": (1, 1), "cache": (0, 1), "none": (0, 0), "firmware": (1, 1),
                    "hyp-firmware": (0, 0)}[args.during]
            if (s & 1, s >> 2 & 1) != want:
                failures.append("during decompression SCTLR 0x%08x: M,C = %d,%d, expected %d,%d"
                                % (s, s & 1, s >> 2 & 1, want[0], want[1]))
            if args.during not in ("none", "hyp-firmware") and not s >> 12 & 1:
                failures.append("instruction cache off during decompression (SCTLR 0x%08x)" % s)
        wpc = need("w_pc")
        if wpc is not None and args.expect_move:
            ksize = int(report.get("size", "0"), 16) if report else 0
            if not wpc >= kaddr + ksize > kaddr:
                failures.append("decompressor ran at 0x%08x, not in a copy above the kernel's end" % wpc)
        elif wpc is not None and load is not None:
            end = load + os.path.getsize(args.image) + 0x20000
            if not load <= wpc < end:
                failures.append("first kernel write from 0x%08x, outside the image" % wpc)
        if args.expect_deferred:
            r4 = need("d_r4")
            ds = need("d_sctlr")
            if r4 is not None and r4 != kaddr | 1:
                failures.append("r4 0x%08x at the move's clean: not the kernel address with the mark" % r4)
            if ds is not None and ds & 5:
                failures.append("SCTLR 0x%08x at the move's clean: caches were not deferred" % ds)
        if args.hyp_move is not None:
            with open(args.image, "rb") as f:
                f.seek(syms["hyp_trap_table"])
                table = f.read(32)
            mv = need("m_r0")
            mc = need("m_cpsr")
            if mc is not None and mc & 0x1f != 0x13:
                failures.append("the move's vector-base call made in mode 0x%x, not SVC" % (mc & 0x1f))
            if mv is not None:
                if mv & 0x1f or mv <= kaddr:
                    failures.append("vector base for the move 0x%08x: not a 32-byte aligned place above "
                                    "the kernel" % mv)
                if seen.get("m_hvbar") != mv:
                    failures.append("HVBAR 0x%x after the call, expected 0x%08x" % (seen.get("m_hvbar", -1), mv))
                if seen.get("w_hvbar") != mv:
                    failures.append("HVBAR 0x%x during decompression, expected the copy's table 0x%08x"
                                    % (seen.get("w_hvbar", -1), mv))
                try:
                    before = open(mv_before, "rb").read()
                    after = open(mv_after, "rb").read()
                except OSError as e:
                    before = after = b""
                    failures.append("no dump of the copy's vector table: %s" % e)
                if before == table:
                    failures.append("the copy's hyp_trap_table existed before the vector base was moved")
                if after != table:
                    failures.append("no hyp_trap_table at the moved vector base 0x%08x" % mv)
                if not failures:
                    print("harness: HYP vector base moved to 0x%08x before the copy; the copy's "
                          "hyp_trap_table is there during decompression" % mv)
        if args.during in ("firmware", "hyp-firmware"):
            # Under the firmware's translation the boot wrapper writes no
            # page directory of its own and keeps the firmware's tables.
            try:
                with open(dump, "rb") as f:
                    raw = f.read()
                if raw.strip(b"\0"):
                    failures.append("a page directory was written below the kernel")
            except OSError as e:
                failures.append("no dump of the directory area: %s" % e)
            if args.during == "firmware" and seen.get("w_ttbr0") != args.firmware_table:
                failures.append("TTBR0 0x%x during decompression, not the firmware's table 0x%x"
                                % (seen.get("w_ttbr0", -1), args.firmware_table))
            if args.during == "hyp-firmware":
                hs = need("w_hsctlr")
                if hs is not None and hs & 5 != 5:
                    failures.append("HSCTLR 0x%08x during decompression: the firmware's HYP MMU is off" % hs)
        if args.during == "mmu":
            t = need("w_ttbr0")
            if t is not None and t != pgdir:
                failures.append("TTBR0 0x%08x, expected 0x%08x" % (t, pgdir))
            if args.dacr is not None and seen.get("w_dacr") != args.dacr:
                failures.append("DACR 0x%x, expected 0x%x" % (seen.get("w_dacr", -1), args.dacr))
            if args.ttbcr is not None and seen.get("w_ttbcr") != args.ttbcr:
                failures.append("TTBCR 0x%x, expected 0x%x" % (seen.get("w_ttbcr", -1), args.ttbcr))
        if args.pgdir_flags is not None and load is None:
            failures.append("the page directory is checked on the shim road only (known code address)")
        elif args.pgdir_flags is not None:
            code = load + syms["build_flat_section_map"]
            d, want = expected_directory(kaddr, code, args.pgdir_flags)
            try:
                with open(dump, "rb") as f:
                    raw = f.read()
                got = list(struct.unpack("<4096I", raw))
                bad = [i for i in range(4096) if got[i] != want[i]]
                if bad:
                    i = bad[0]
                    failures.append("%d directory entries differ, first 0x%03x: 0x%08x, expected 0x%08x"
                                    % (len(bad), i, got[i], want[i]))
                else:
                    print("harness: page directory at 0x%08x matches (4096 entries; code sections 0x%03x, "
                          "0x%03x)" % (d, code >> 20, (code >> 20) + 1))
            except (OSError, struct.error) as e:
                failures.append("no page directory dump: %s" % e)
        epc = need("e_pc")
        if epc is not None and epc != kaddr:
            failures.append("kernel entered at 0x%08x" % epc)
        es = need("e_sctlr")
        if es is not None and es & 5:
            failures.append("kernel entered with SCTLR 0x%08x (M or C on)" % es)
        ec = need("e_cpsr")
        if ec is not None:
            mode = {"svc": 0x13, "hyp": 0x1a}[args.mode]
            if ec & 0x1f != mode:
                failures.append("kernel entered in mode 0x%x" % (ec & 0x1f))
            if args.mode == "svc" and ec & 0xc0 != 0xc0:
                failures.append("kernel entered with IRQ/FIQ unmasked (CPSR 0x%08x)" % ec)
        if args.hyp_regs:
            # HVBAR must name a copy of hyp_handover_vectors (relative
            # branches: the same bytes wherever the image runs).
            hv = need("hvbar")
            vec = syms["hyp_handover_vectors"]
            with open(args.image, "rb") as f:
                f.seek(vec)
                want_vec = f.read(32)
            try:
                with open(hvdump, "rb") as f:
                    got_vec = f.read(32)
            except OSError:
                got_vec = b""
            if hv is not None and (hv & 0x1f or got_vec != want_vec):
                failures.append("HVBAR 0x%08x does not name the hand-over vectors" % hv)
            if args.during == "hyp-firmware":
                # HYP configuration as the firmware left it, less M, C and TE
                hs = need("hsctlr")
                if hs is not None and (hs & 0x40000005 or not hs & 0x1000):
                    failures.append("HSCTLR 0x%08x at kernel entry: M, C or TE set, or I lost" % hs)
            for key, val in (("hcr", 0), ("hcptr", 0), ("hstr", 0), ("hsctlr", 0)) \
                    if args.during != "hyp-firmware" else ():
                got = need(key)
                if got is not None and got != val:
                    failures.append("%s 0x%08x, expected 0x%x" % (key.upper(), got, val))
            hd = need("hdcr")
            if hd is not None and hd & ~0x1f:
                failures.append("HDCR 0x%08x: trap or enable bits left" % hd)
            if need("vpidr") is not None and seen["vpidr"] != midr:
                failures.append("VPIDR 0x%08x is not MIDR" % seen["vpidr"])
            # gdb shows no MPIDR; QEMU resets VMPIDR to it, so the value
            # read before the shim ran stands for MPIDR.
            if need("vmpidr") is not None and need("mpidr") is not None and seen["vmpidr"] != seen["mpidr"]:
                failures.append("VMPIDR 0x%08x is not MPIDR 0x%08x" % (seen["vmpidr"], seen["mpidr"]))
        if report is None:
            failures.append("no report from the test kernel")
        else:
            if report.get("checksum") != "ok" or report.get("sum") != report.get("want"):
                failures.append("kernel body checksum wrong (%s, recorded %s)" % (report.get("sum"), report.get("want")))
            if int(report.get("run", "0"), 16) != kaddr:
                failures.append("kernel ran at %s, expected 0x%08x" % (report.get("run"), kaddr))
            if int(report.get("r0", "1"), 16) != 0:
                failures.append("r0 = %s" % report.get("r0"))
            if not args.kernel_road:
                if int(report.get("r1", "0"), 16) != (0xffffffff if args.uefi else args.r1):
                    failures.append("r1 = %s, expected 0x%x"
                                    % (report.get("r1"), 0xffffffff if args.uefi else args.r1))
                if int(report.get("r2", "0"), 16) != args.dtb_addr:
                    failures.append("r2 = %s, expected 0x%x" % (report.get("r2"), args.dtb_addr))
            if report.get("m") != "00000000" or report.get("c") != "00000000":
                failures.append("kernel saw MMU or data cache on")
        if failures:
            for f in failures:
                print("FAIL: " + f)
            print("--- gdb ---\n" + gout[-3000:])
            print("--- qemu stderr ---\n" + qerr[-1500:])
            return 1
        print("PASS")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)
