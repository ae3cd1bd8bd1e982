"""The machine of a boot: the QEMU command line for a board, its processor
and the road the image comes by (harness.py --road).

Each road is one row of ROADS: its name, what it adds to the command line,
whether it is a UEFI road (serial port on QEMU's standard input and output,
firmware code running while the harness waits) and its help text. The
boards and processors themselves come from boards.cmake as --machine and
--cpu; nothing here depends on which board it is.
"""
import os
import re
import shlex
import shutil
import subprocess

import shell_starts

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"


class SetupError(Exception):
    """A boot that cannot be set up as asked (the harness fails it)."""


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


def kernel_road(cmd, args, work, syms):
    return cmd + ["-kernel", args.image]


def uboot_road(cmd, args, work, syms):
    return cmd + ["-bios", UBOOT, "-kernel", args.image]


def loader_road(cmd, args, work, syms):
    """The board's own tree, dumped by QEMU (and changed when asked), and the
    image are placed by the generic loader. QEMU's loader starts a shim
    given as the kernel; it sets r1 and r2 and jumps to the image, which so
    lies where the test wants it."""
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
            raise SetupError("no memory node to change in the board's tree")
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
        cmd = cmd + ["-device", "loader,file=%s,addr=0x%x,force-raw=on"
                     % (junk, args.load_addr + os.path.getsize(args.image))]
    return cmd + ["-kernel", shim,
                  "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (args.image, args.load_addr),
                  "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (dtb, args.dtb_addr)]


def esp_disk(args, work):
    """The FAT disk of the disk roads: the image as EFI/BOOT/BOOTARM.EFI (or,
    with --startup-nsh, as img.efi beside startup.nsh) and the --disk-file
    files; the QEMU arguments that attach it as a virtio disk."""
    disk = os.path.join(work, "esp")
    os.makedirs(os.path.join(disk, "EFI", "BOOT"))
    if args.startup_nsh is not None:
        shutil.copy(args.image, os.path.join(disk, "img.efi"))
        lines = shell_starts.script_lines(getattr(args, "shell_start", [])) + args.startup_nsh
        with open(os.path.join(disk, "startup.nsh"), "wb") as f:
            f.write(b"".join(line.encode() + b"\r\n" for line in lines))
    else:
        shutil.copy(args.image, os.path.join(disk, "EFI", "BOOT", "BOOTARM.EFI"))
    for entry in args.disk_file:
        src, _, name = entry.partition("=")
        dest = os.path.join(disk, name or os.path.basename(src))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(src, dest)
    return ["-drive", "if=none,file=fat:rw:%s,format=raw,id=d0" % disk,
            "-device", "virtio-blk-device,drive=d0"]


def uefi_firmware(work):
    """The UEFI firmware in the two flash banks, with a private copy of its
    variable store."""
    shutil.copy(AAVMF_VARS, os.path.join(work, "vars.fd"))
    return ["-drive", "if=pflash,format=raw,readonly=on,file=%s" % AAVMF_CODE,
            "-drive", "if=pflash,format=raw,file=%s" % os.path.join(work, "vars.fd")]


def uefi_kernel_road(cmd, args, work, syms):
    cmd = cmd + uefi_firmware(work) + ["-kernel", args.image]
    if args.append is not None:
        cmd += ["-append", args.append]
    if args.initrd is not None:
        cmd += ["-initrd", args.initrd]
    return cmd


def uefi_disk_road(cmd, args, work, syms):
    disk = esp_disk(args, work)
    return cmd + uefi_firmware(work) + disk


def uboot_uefi_road(cmd, args, work, syms):
    disk = esp_disk(args, work)
    return cmd + ["-bios", UBOOT] + disk


# name: (adds the road's arguments, a UEFI road, help)
ROADS = {
    "kernel": (kernel_road, False, "QEMU's -kernel loader"),
    "uboot": (uboot_road, False, "U-Boot"),
    "loader": (loader_road, False, "the generic loader with a shim"),
    "uefi": (uefi_kernel_road, True,
             "the UEFI firmware starting the image through -kernel"),
    "uefi-disk": (uefi_disk_road, True,
                  "the UEFI firmware starting it from a FAT disk as EFI/BOOT/BOOTARM.EFI"),
    "uboot-uefi": (uboot_uefi_road, True, "U-Boot's UEFI starting it from that disk"),
}
UEFI_ROADS = tuple(name for name, row in ROADS.items() if row[1])


def roads_help():
    return "; ".join("%s: %s" % (name, row[2]) for name, row in ROADS.items())


def is_uefi_road(road):
    return ROADS[road][1]


def machine_command(args, work, syms):
    """The QEMU command line of the boot: board, processor, memory, the
    monitor on a socket in WORK, semihosting, the serial port, and what the
    road adds."""
    uefi_road = is_uefi_road(args.road)
    # The UEFI roads' serial port is on QEMU's standard input and output, so
    # keys can be typed (U-Boot's prompt).
    serial_arg = "stdio" if uefi_road else "file:%s" % os.path.join(work, "serial.log")
    cmd = ["qemu-system-arm", "-M", args.machine, "-display", "none", "-nic", "none",
           "-semihosting-config", "enable=on,target=native",
           "-monitor", "unix:%s,server,nowait" % os.path.join(work, "mon"),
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
    cmd = ROADS[args.road][0](cmd, args, work, syms)
    for extra in args.qemu_args:
        cmd += shlex.split(extra)
    return cmd
