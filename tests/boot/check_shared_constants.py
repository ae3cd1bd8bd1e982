#!/usr/bin/env python3
"""Numbers that two parts of the tree each spell out must agree.

Each row of PAIRS names a value in two places: a macro of a header (its
expansion evaluated through the C preprocessor, as the code sees it) or a
constant of a Python tool. A value changed on one side only fails here,
before an image is built that would, for example, warn at another kernel
size than the UEFI road refuses, or test another mode field than the
assembly. The image's own layout words (include/image_layout.h against
image/image.ld) are checked on the linked image by check_image.py.

Usage: check_shared_constants.py --root SOURCE_DIR --cc C_COMPILER
"""
import argparse
import os
import re
import runpy
import subprocess
import sys
import tempfile

# (header, language for the preprocessor) of each source of macros.
HEADERS = {
    "efi/kernel_region.h": "c++",
    "efi/cpu_registers.h": "c++",
    "boot/asm.h": "assembler-with-cpp",
    "boot/cp15.h": "assembler-with-cpp",
}
INCLUDE_DIRS = ["include", "lib", "efi", "boot"]

# what it is | one place | the other place. A place is "FILE:NAME": a macro
# of a header of HEADERS, or a module-level constant of a Python tool.
PAIRS = [
    ("the UEFI road's room for the kernel",
     "efi/kernel_region.h:KERNEL_REGION_KERNEL_ROOM", "tools/pack-image:UEFI_KERNEL_ROOM"),
    ("the mode field of the CPSR",
     "efi/cpu_registers.h:CPSR_MODE_MASK", "boot/asm.h:PSR_MODE_MASK"),
    ("HYP mode",
     "efi/cpu_registers.h:CPSR_MODE_HYP", "boot/asm.h:PSR_MODE_HYP"),
    ("SCTLR's MMU enable bit",
     "efi/cpu_registers.h:SCTLR_MMU_ON", "boot/cp15.h:SCTLR_M"),
]


def c_number(text):
    """A preprocessed integer expression, with C's integer suffixes dropped."""
    text = re.sub(r"\b(0[xX][0-9a-fA-F]+|\d+)[uUlL]*\b", r"\1", text)
    if not re.fullmatch(r"[0-9a-fA-FxX()+\-*/<>|&~ \t]+", text):
        raise ValueError("not a number: %r" % text)
    return eval(text.replace("/", "//"), {"__builtins__": {}})


def macro_values(root, cc, header, names):
    """NAME -> value of each macro of HEADER, expanded by the preprocessor."""
    with tempfile.TemporaryDirectory(prefix="shared-constants-") as work:
        src = os.path.join(work, "probe")
        with open(src, "w") as f:
            f.write('#include "%s"\n' % os.path.join(root, header))
            for name in names:
                f.write('"%s" %s\n' % (name, name))  # a string is not expanded
        cmd = [cc, "-E", "-P", "-x", HEADERS[header]]
        cmd += ["-I" + os.path.join(root, d) for d in INCLUDE_DIRS] + [src]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        m = re.match(r'^"(\w+)" (.*)$', line.strip())
        if m:
            if m.group(2).strip() == m.group(1):
                raise ValueError("%s does not define %s" % (header, m.group(1)))
            values[m.group(1)] = c_number(m.group(2))
    return values


def tool_constant(root, path, name):
    # The tool's top level, run without its main (run_path gives it a name of
    # its own, not "__main__").
    names = runpy.run_path(os.path.join(root, path))
    if not isinstance(names.get(name), int):
        raise ValueError("%s has no integer %s" % (path, name))
    return names[name]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cc", required=True)
    args = ap.parse_args()
    args.root = os.path.abspath(args.root)
    wanted = {}
    for _, *places in PAIRS:
        for place in places:
            path, name = place.split(":")
            if path in HEADERS:
                wanted.setdefault(path, []).append(name)
    values = {}
    for header, names in wanted.items():
        for name, value in macro_values(args.root, args.cc, header, names).items():
            values["%s:%s" % (header, name)] = value
    failures = 0
    for what, a, b in PAIRS:
        va = values[a] if a in values else tool_constant(args.root, *a.split(":"))
        vb = values[b] if b in values else tool_constant(args.root, *b.split(":"))
        if va != vb:
            print("FAIL: %s: %s is 0x%x, %s is 0x%x" % (what, a, va, b, vb))
            failures += 1
        else:
            print("%s: 0x%x in %s and %s" % (what, va, a, b))
    print("PASS" if not failures else "%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
