#!/usr/bin/env python3
"""The post-link check must refuse an image whose PE entry point firmware
cannot use: AddressOfEntryPoint 0, the Thumb entry without bit 0 (firmware
would enter Thumb code in ARM state), or another address. Each case patches
a copy of a built image and runs check_image.py on it against the image's
ELF. A last case links an image with the linker script's keep of the UEFI
entry taken out: section garbage collection then drops the whole UEFI road,
and the check must say so.

  test_check_image_entry.py CHECK_IMAGE IMAGE ELF KERNEL READELF NM PACK_IMAGE PACK_CONFIG
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

ENTRY_FIELD = 0x40 + 24 + 16   # PE32 optional header + 16: AddressOfEntryPoint


def main():
    check_image, image, elf, kernel, readelf, nm, pack_image, pack_config = sys.argv[1:9]
    img = open(image, "rb").read()
    entry = struct.unpack_from("<I", img, ENTRY_FIELD)[0]
    if entry & 1 == 0:
        print("FAIL: the image's entry 0x%x is not a Thumb address" % entry)
        return 1
    # (case, AddressOfEntryPoint written, exit status, text the check prints)
    cases = [
        ("as linked", entry, 0, "PASS"),
        ("entry point 0", 0, 1, "FAIL: PE AddressOfEntryPoint is 0x0, inside the headers"),
        ("Thumb entry without bit 0", entry & ~1, 1, "lacks bit 0: uefi_image_entry is Thumb code"),
        ("next instruction", entry + 2, 1, "is not uefi_image_entry"),
    ]
    bad = 0

    def run_check(path, elf_path):
        return subprocess.run([sys.executable, check_image, "--image", path, "--elf", elf_path,
                               "--kernel", kernel, "--readelf", readelf, "--nm", nm],
                              capture_output=True, text=True)

    with tempfile.TemporaryDirectory(prefix="check-entry-") as work:
        for name, value, want_status, want_text in cases:
            path = os.path.join(work, "image.img")
            patched = bytearray(img)
            struct.pack_into("<I", patched, ENTRY_FIELD, value)
            with open(path, "wb") as f:
                f.write(patched)
            r = run_check(path, elf)
            ok = r.returncode == want_status and want_text in r.stdout
            print("%s: %s (entry 0x%x, exit %d)" % ("ok" if ok else "FAIL", name, value,
                                                    r.returncode))
            if not ok:
                bad += 1
                print(r.stdout + r.stderr)

        # The broken link: the same objects and script without the keep.
        with open(pack_config) as f:
            cfg = json.load(f)
        with open(cfg["linker_script"]) as f:
            script = f.read()
        keep = "EXTERN(uefi_image_entry)\n"
        if script.count(keep) != 1:
            print("FAIL: the linker script does not keep uefi_image_entry with %r" % keep.strip())
            return 1
        cfg["linker_script"] = os.path.join(work, "no-keep.ld")
        with open(cfg["linker_script"], "w") as f:
            f.write(script.replace(keep, ""))
        broken_cfg = os.path.join(work, "pack-image.json")
        with open(broken_cfg, "w") as f:
            json.dump(cfg, f)
        path, elf_path = os.path.join(work, "no-keep.img"), os.path.join(work, "no-keep.elf")
        r = subprocess.run([sys.executable, pack_image, "--config", broken_cfg, "--elf", elf_path,
                            kernel, path], capture_output=True, text=True)
        if r.returncode != 0:
            print("FAIL: the link without the keep failed:\n" + r.stdout + r.stderr)
            return 1
        r = run_check(path, elf_path)
        ok = r.returncode == 1 and "inside the headers: the link dropped the UEFI entry" in r.stdout
        print("%s: link without the keep of uefi_image_entry (exit %d)"
              % ("ok" if ok else "FAIL", r.returncode))
        if not ok:
            bad += 1
            print(r.stdout + r.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
