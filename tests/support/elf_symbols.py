"""The symbols of an ARM ELF by name, as arm-none-eabi-nm lists them. The
boot image and the table-only binary are linked at 0, so a link address is
also a file offset. Used by the boot checks (tests/boot) and the QEMU
harness (tests/qemu); each puts this folder on its import path."""

import subprocess


def parse_nm(text):
    """nm's "ADDRESS TYPE NAME" lines as {NAME: ADDRESS}; a name listed twice
    keeps the address of its last line."""
    syms = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def elf_symbols(elf, nm="arm-none-eabi-nm", by_address=False):
    """The ELF's symbols; with by_address nm lists them in address order
    (nm -n), so that of two symbols of one name the higher address wins."""
    cmd = [nm] + (["-n"] if by_address else []) + [elf]
    return parse_nm(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
