"""The relocations an ARM ELF keeps (linked with ld -q), as readelf -rW lists
them. Used by the image's post-link checks (tests/boot); each puts this
folder on its import path."""

import re
import subprocess

_SECTION = re.compile(r"Relocation section '(\S+)'")
_ENTRY = re.compile(r"\s*([0-9a-f]{8})\s+[0-9a-f]{8}\s+(R_ARM_\w+)\s*([0-9a-f]{8})?\s*(.*)")


def parse_relocations(text):
    """readelf -rW's entries as (section, offset, type, value, name, rest):
    value is the symbol's value (None for an entry that names no symbol),
    name the symbol's name ('' then) and rest the text behind the value
    (the name and any addend)."""
    relocs = []
    section = None
    for line in text.splitlines():
        m = _SECTION.match(line)
        if m:
            section = m.group(1)
            continue
        m = _ENTRY.match(line)
        if m is None or section is None:
            continue
        value = None if m.group(3) is None else int(m.group(3), 16)
        rest = m.group(4).strip()
        name = rest.split()[0] if rest else ""
        relocs.append((section, int(m.group(1), 16), m.group(2), value, name, rest))
    return relocs


def elf_relocations(readelf, elf):
    """parse_relocations of the ELF's relocation sections."""
    out = subprocess.run([readelf, "-rW", elf], check=True, capture_output=True, text=True).stdout
    return parse_relocations(out)
