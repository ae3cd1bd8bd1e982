#!/usr/bin/env python3
"""Static checks of a packed boot image against its ELF and its kernel.

  check_image.py --image IMG --elf ELF --kernel KERNEL [--readelf R --nm N]

Checks the entry words, the header words at 0x24-0x3c, the extension table,
the PE32 header and its two sections, the payload (listed by `xz -lvv` as one
stream, CRC32, ARM + LZMA2 32 MiB, its size equal to the size word), the
start-up words, the order of the start-up code, and audits the relocations:
no absolute relocation outside startup_got, no .got slot but the stack
guard's, no division or 64-bit shift helpers and no fdt_strerror linked.
The PE entry point must be uefi_image_entry, with bit 0 set when that is
Thumb code (firmware enters an even address in ARM state).
Prints the bytes before the payload (the file offset of the stream's first
byte, where its magic begins) and the image overhead; with
--max-before-payload N fails when more than N bytes precede the payload.
Exit status 0 when everything holds.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from elf_relocations import elf_relocations  # noqa: E402
from elf_symbols import elf_symbols  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def u32(img, off):
    return struct.unpack_from("<I", img, off)[0]


def u16(img, off):
    return struct.unpack_from("<H", img, off)[0]


def check_headers(img, s):
    check(u32(img, 0) == 0xe2255a4d and u32(img, 4) == 0xe2255a4d,
          "entry words 0 and 1 are not eor r5, r5, #0x4d000 ('MZ')")
    check(img[0:2] == b"MZ", "file does not start with MZ")
    for off in range(8, 0x20, 4):
        check(u32(img, off) == 0xe1a00000, "word 0x%x is not a no-op" % off)
    b = u32(img, 0x20)
    target = 0x20 + 8 + (((b & 0xffffff) ^ 0x800000) - 0x800000) * 4
    check(b >> 24 == 0xea and target == 0x1000 == s["boot_entry"],
          "word 0x20 (0x%08x) does not branch to boot_entry at 0x1000" % b)
    check(u32(img, 0x24) == 0x016f2818, "image magic")
    check(u32(img, 0x28) == 0, "start address word")
    check(u32(img, 0x2c) == len(img), "end word 0x%x != file size 0x%x" % (u32(img, 0x2c), len(img)))
    check(u32(img, 0x2c) == s["__data_file_end"], "end word is not the end of the data")
    check(u32(img, 0x30) == 0x04030201, "byte-order mark")
    check(u32(img, 0x34) == 0x45454545, "table marker")
    check(u32(img, 0x38) == s["loader_info_table"], "extension table offset")
    check(u32(img, 0x3c) == 0x40, "PE header offset")

    t = s["loader_info_table"]
    words = struct.unpack_from("<7I", img, t)
    check(words[0] == 6 and words[1] == 0x5a534c4b, "extension table count/magic: %r" % (words,))
    check(words[2] == s["unpacked_size_word"], "extension table: size-word offset")
    check(words[3] == s["__stack_top"] + 0x10000 - s["__data_file_end"],
          "extension table word 3: memory past the file")
    check(words[4:] == (0x8000, 0x10000, 0), "extension table words 4-6: %r" % (words[4:],))


def thumb_functions(readelf, elf):
    """Names of the ELF's Thumb functions: readelf shows their values with
    bit 0 set (nm clears it)."""
    out = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 8 and parts[3] == "FUNC" and int(parts[1], 16) & 1:
            names.add(parts[7])
    return names


def check_pe_entry(img, s, thumb):
    entry = u32(img, 0x40 + 24 + 16)
    if not check(entry & ~1 >= 0x1000, "PE AddressOfEntryPoint is 0x%x, inside the headers: "
                 "the link dropped the UEFI entry point (keep uefi_image_entry)" % entry):
        return
    target = s.get("uefi_image_entry")
    if not check(target is not None, "no uefi_image_entry in the ELF"):
        return
    if "uefi_image_entry" in thumb:
        check(entry & 1 == 1, "PE AddressOfEntryPoint 0x%x lacks bit 0: uefi_image_entry is "
              "Thumb code, which firmware would enter in ARM state" % entry)
    else:
        check(entry & 1 == 0, "PE AddressOfEntryPoint 0x%x has bit 0 set: uefi_image_entry "
              "is ARM code" % entry)
    check(entry & ~1 == target, "PE AddressOfEntryPoint 0x%x is not uefi_image_entry (0x%x)"
          % (entry, target))


def check_pe(img, s):
    pe = 0x40
    check(img[pe:pe + 4] == b"PE\0\0", "PE signature")
    machine, nsec, _ts, _sym, _nsym, opt_size, chars = struct.unpack_from("<HHIIIHH", img, pe + 4)
    check(machine == 0x1c2, "PE machine 0x%x" % machine)
    check(nsec == 2, "PE sections: %d" % nsec)
    check(opt_size == 0x90 and chars == 0x0306, "COFF optional-header size / characteristics")
    o = pe + 24
    check(u16(img, o) == 0x10b, "PE32 magic")
    size_code, size_init, size_uninit, entry, base_code, base_data, image_base, sect_align, \
        file_align = struct.unpack_from("<9I", img, o + 4)
    check(image_base == 0 and sect_align == 0x1000 and file_align == 0x200, "base/alignment")
    check(struct.unpack_from("<HH", img, o + 0x2c) == (3, 0), "image version 3.0")
    size_image, size_headers = struct.unpack_from("<II", img, o + 0x38)
    check(size_headers == 0x1000, "SizeOfHeaders")
    check(u16(img, o + 0x44) == 10, "subsystem %d" % u16(img, o + 0x44))
    check(u32(img, o + 0x5c) == 6, "NumberOfRvaAndSizes")
    dirs = struct.unpack_from("<12I", img, o + 0x60)
    check(all(d == 0 for d in dirs), "data directories not empty: %r" % (dirs,))
    sec = o + 0x90
    check(sec == 0xe8, "section table offset")
    secs = []
    for k in range(2):
        name, vsize, va, rawsize, rawptr, relptr, lnptr, nrel, nln, sch = \
            struct.unpack_from("<8sIIIIIIHHI", img, sec + 40 * k)
        secs.append((name.rstrip(b"\0"), vsize, va, rawsize, rawptr, sch))
        check(rawptr == va, "section %r: file offset 0x%x != RVA 0x%x" % (name, rawptr, va))
        check(relptr == 0 and nrel == 0 and lnptr == 0 and nln == 0,
              "section %r has relocation or line records" % name)
        check(rawptr + rawsize <= len(img), "section %r past the file" % name)
    text, data = secs
    check(text[0] == b".text" and text[2] == 0x1000 and text[1] == text[3] and
          text[5] == 0x60000020, "the .text section: %r" % (text,))
    check(data[0] == b".data" and data[5] == 0xc0000040, "the .data section: %r" % (data,))
    check(data[2] % 0x1000 == 0 and data[2] == text[2] + text[1] == s["__data_start"],
          ".data does not start on the 4 KiB boundary after .text")
    check(data[3] == len(img) - data[2], ".data is not the end of the file")
    check(data[1] >= s["__stack_top"] + 0x10000 - data[2],
          ".data's memory does not cover bss, stack and arena")
    check(size_code == text[1] and base_code == 0x1000 and base_data == data[2] and
          size_init == data[1] and size_uninit == 0, "optional header sizes/bases")
    check(size_image == data[2] + data[1], "SizeOfImage")
    # The remaining fields have one value in every image.
    fixed = [(0x48, "<I", 0, "TimeDateStamp"), (0x4c, "<I", 0, "PointerToSymbolTable"),
             (0x50, "<I", 0, "NumberOfSymbols"), (0x5a, "<BB", (2, 20), "linker version"),
             (0x80, "<HH", (0, 0), "operating-system version"),
             (0x88, "<HH", (0, 0), "subsystem version"), (0x8c, "<I", 0, "Win32VersionValue"),
             (0x98, "<I", 0, "CheckSum"), (0x9e, "<H", 0, "DllCharacteristics"),
             (0xa0, "<4I", (0, 0, 0, 0), "stack and heap sizes"), (0xb0, "<I", 0, "LoaderFlags")]
    for off, fmt, want, name in fixed:
        got = struct.unpack_from(fmt, img, off)
        got = got[0] if len(got) == 1 else got
        check(got == want, "PE %s at 0x%x is %r, not %r" % (name, off, got, want))
    check(data[3] == 0x200, ".data has 0x%x file bytes, not 0x200" % data[3])
    check(img[0x138:0x140] == struct.pack("<II", 0xe320f000, 0xe320f000), "fill at 0x138")
    check(img[0x140:0x1000] == bytes(0x1000 - 0x140), "header area not zero")
    return text, data


def check_payload(img, s, kernel_size):
    start, size_at = s["payload_start"], s["unpacked_size_word"]
    check(s["payload_end"] == size_at + 4, "payload_end is not behind the size word")
    size_word = int.from_bytes(img[size_at:size_at + 4], "little")
    check(size_word == kernel_size, "size word %d != kernel size %d" % (size_word, kernel_size))
    got = s["startup_got"]
    slot = lambda k: u32(img, got + 4 * k)
    check(slot(0) == s["payload_end"] and slot(2) == start, "payload slots of startup_got")
    with tempfile.NamedTemporaryFile(suffix=".xz") as f:
        f.write(img[start:size_at])
        f.flush()
        r = subprocess.run(["xz", "--robot", "-lvv", f.name], capture_output=True, text=True)
    check(r.returncode == 0, "xz -lvv refuses the payload: " + r.stderr.strip())
    stream = img[start:size_at]
    check(stream[12:20] == bytes([0x02, 0x01, 0x07, 0x00, 0x21, 0x01, 0x1a, 0x00]),
          "block header %s is not ARM filter + LZMA2 32 MiB without sizes" % stream[12:20].hex())
    check(stream[6:8] == b"\x00\x01", "stream flags %s: not CRC32" % stream[6:8].hex())
    check(stream[-2:] == b"YZ", "stream does not end in YZ")
    lines = [l.split("\t") for l in r.stdout.splitlines()]
    streams = [l for l in lines if l[0] == "stream"]
    blocks = [l for l in lines if l[0] == "block"]
    check(len(streams) == 1, "payload holds %d streams" % len(streams))
    check(len(blocks) == 1, "payload holds %d blocks" % len(blocks))
    if streams:
        st = streams[0]
        check(st[2] == "1", "stream has %s blocks" % st[2])
        # stream, number, blocks, offsets, compressed, uncompressed, ratio, check
        check(st[8] == "CRC32", "check type %s" % st[8])
        check(int(st[6]) == size_word, "stream's uncompressed size %s != size word" % st[6])
        check(int(st[5]) == size_at - start, "stream size %s != payload bytes" % st[5])
    if blocks:
        bl = blocks[0]
        # ..., check value, header size, size flags, data size, memory, filters
        filters = bl[-1]
        check(filters == "--arm --lzma2=dict=32MiB", "filter chain %r" % filters)
        check(bl[12] == "--", "block header carries a size field (%r)" % bl[12])
        check(bl[11] == "12", "block header is %s bytes, not 12" % bl[11])
    return size_word


def check_layout(img, s):
    order = ["boot_entry", "check_placement", "prepare_and_unpack", "handover_to_kernel",
             "startup_link_words"]
    addrs = [s[n] for n in order]
    check(addrs == sorted(addrs) and addrs[0] == 0x1000, "start-up order: %r" % addrs)
    stretch = ["cpu_table_dispatch", "cpu_type_table", "cache_disable_for_cpu",
               "cache_clean_for_cpu", "hyp_handover_vectors", "jump_to_kernel",
               "hyp_mmu_off_and_jump", "uefi_handover_entry"]
    a = [s[n] for n in stretch]
    check(a == sorted(a), "hand-over stretch order: %r" % list(zip(stretch, map(hex, a))))
    check(s["hyp_trap_table"] > s["check_placement"], "hyp_trap_table before check_placement")
    check(s["hyp_handover_vectors"] % 32 == 0, "hyp_handover_vectors not 32-byte aligned")
    w = s["startup_link_words"]
    lw = struct.unpack_from("<9I", img, w)
    check(lw[0] == w, "link word 0")
    check(lw[1:5] == (s["__bss_start"], s["__bss_end"], s["startup_got"], s["startup_got_end"]),
          "link words 1-4")
    check(s["startup_got_end"] - s["startup_got"] == 40, "startup_got has not ten slots")
    check((lw[5] + w + 20) & 0xffffffff == s["__stack_top"], "link word 5 (stack top)")
    check((lw[6] + w + 20) & 0xffffffff == s["__data_file_end"], "link word 6 (data end)")
    check((lw[7] + s["cache_window_add"] + 8) & 0xffffffff == s["__bss_end"] + 0x103ff8,
          "link word 7 (cache-deferral bound)")
    check((lw[8] + w + 32) & 0xffffffff == s["unpacked_size_word"], "link word 8 (size word)")
    check(s["__stack_top"] - s["__bss_end"] == 0x1000, "stack is not 4 KiB")
    check(s["startup_got"] == s["__data_start"], "startup_got does not open .data")
    got = s["startup_got"]
    want = ["payload_end", "arena_next", "payload_start", "arena_live_count", "crc32_table",
            "arena_end", "halt_with_message", "kernel_output_addr", "boot_machine_number",
            "arena_start"]
    for k, name in enumerate(want):
        check(u32(img, got + 4 * k) == s[name], "startup_got slot %d is not %s" % (k, name))
    bss = ["arena_end", "arena_start", "kernel_output_addr", "boot_machine_number",
           "arena_live_count", "arena_next", "crc32_table"]
    for name in bss:
        check(s["__bss_start"] <= s[name] < s["__bss_end"], "%s not in bss" % name)


def adr_target(img, at):
    """Target of an 'add rX, pc, #imm' (adr) at link address at, or None."""
    w = u32(img, at)
    if w & 0xffff0000 != 0xe28f0000:
        return None
    rot = ((w >> 8) & 0xf) * 2
    imm = w & 0xff
    imm = ((imm >> rot) | (imm << (32 - rot))) & 0xffffffff if rot else imm
    return at + 8 + imm


def branch_target(img, at):
    w = u32(img, at)
    if w >> 24 not in (0xea, 0xeb):
        return None
    return at + 8 + ((((w & 0xffffff) ^ 0x800000) - 0x800000) * 4)


def cstring(img, at):
    return img[at:img.index(b"\0", at)].decode()


def check_stop_hooks(img, s):
    # Each hook loads its own text relative to the pc and branches to the halt.
    hooks = {"report_divide_by_zero": "Attempting division by 0!",
             "report_buffer_overflow": "detected buffer overflow",
             "__stack_chk_fail": None}
    for name, text in hooks.items():
        at = s[name]
        target = adr_target(img, at)
        if not check(target is not None, "%s does not start with an adr of its text" % name):
            continue
        if text is not None:
            check(cstring(img, target) == text, "%s passes %r" % (name, cstring(img, target)))
        check(branch_target(img, at + 4) == s["halt_with_message"],
              "%s does not go on to halt_with_message" % name)
    # halt_with_message passes "\n\n", the message and "\n\n -- System halted"
    # to the character output, then loops on the spot.
    texts = []
    at = s["halt_with_message"]
    while at < s["halt_loop"]:
        t = adr_target(img, at)
        if t is not None:
            texts.append(cstring(img, t))
        at += 4
    check(texts == ["\n\n", "\n\n -- System halted"], "halt texts %r" % texts)
    check(u32(img, s["halt_loop"]) == 0xeafffffe, "halt_loop is not a branch to itself")


def calls_in(img, s, first, last):
    """Names of the routines called with BL from [first, last), in order."""
    names = {v: k for k, v in s.items()}
    out = []
    for at in range(s[first], s[last], 4):
        w = u32(img, at)
        if w >> 24 == 0xeb:
            out.append(names.get(branch_target(img, at), "?"))
    return out


def check_guard_fix_order(img, s):
    # The library's stack-protected functions read the guard through a .got
    # slot that holds a link address until fix_stack_guard_slot has run: it
    # must come before the first device-tree call, and again in the running
    # copy before the decoder (after the table fix-up, for a moved image).
    for first, last, before in (("boot_entry", "check_placement", "dt_pick_memory_start"),
                                ("prepare_and_unpack", "handover_to_kernel",
                                 "unpack_kernel_image")):
        calls = calls_in(img, s, first, last)
        ok = before in calls and "fix_stack_guard_slot" in calls[:calls.index(before)]
        check(ok, "%s does not call fix_stack_guard_slot before %s: calls %r"
              % (first, before, calls))


ABSOLUTE = {"R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8", "R_ARM_TARGET1",
            "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_THM_MOVW_ABS_NC",
            "R_ARM_THM_MOVT_ABS", "R_ARM_THM_ABS5", "R_ARM_GLOB_DAT", "R_ARM_JUMP_SLOT",
            "R_ARM_RELATIVE"}
GOT_RELATIVE = {"R_ARM_GOT32", "R_ARM_GOT_BREL", "R_ARM_GOT_PREL", "R_ARM_GOT_ABS",
                "R_ARM_GOT_BREL12"}
FORBIDDEN = re.compile(r"^(__aeabi_(u?idiv|u?idivmod|u?ldivmod|llsl|llsr|lasr)|"
                       r"__(u?div|u?mod)[sd]i3|__(ashl|lshr|ashr)di3|__udivmoddi4|"
                       r"fdt_strerror)$")


def check_relocations(img, s, readelf, elf):
    counts = {}
    lo, hi = s["startup_got"], s["startup_got_end"]
    for section, off, rtype, _, _, rest in elf_relocations(readelf, elf):
        if section.startswith(".rel.debug"):
            continue
        counts[rtype] = counts.get(rtype, 0) + 1
        if rtype in ABSOLUTE:
            check(section == ".rel.data" and lo <= off < hi,
                  "absolute relocation %s at 0x%x (%s) outside startup_got" % (rtype, off, rest))
        if rtype in GOT_RELATIVE:
            check("__stack_chk_guard" in rest,
                  "GOT relocation at 0x%x for %s: only the stack guard may use the GOT" % (off, rest))
    check(counts.get("R_ARM_ABS32", 0) == 10, "expected the ten startup_got relocations, "
          "found %d R_ARM_ABS32" % counts.get("R_ARM_ABS32", 0))
    # The .got itself: its reserved words stay 0; every other slot must be the
    # stack guard's, which fix_stack_guard_slot rewrites at run time.
    gotp = s.get("_GLOBAL_OFFSET_TABLE_")
    if gotp is not None:
        end = s["__data_file_end"]
        for off in range(gotp, end, 4):
            v = u32(img, off)
            if v != 0:
                check(v == s["__stack_chk_guard"],
                      ".got slot at 0x%x holds 0x%x, not the stack guard's address" % (off, v))
    for name in s:
        check(not FORBIDDEN.match(name), "forbidden helper linked: %s" % name)
    return counts


def sign_extend(value, bits):
    return value - (1 << bits) if value >> (bits - 1) else value


def decode_branch(img, at, thumb_code):
    """(target, target is Thumb, kind) of the BL, BLX or B at link address at
    (a 32-bit Thumb-2 instruction when thumb_code), or None."""
    if thumb_code:
        h1, h2 = u16(img, at), u16(img, at + 2)
        if h1 >> 11 != 0b11110 or h2 >> 14 not in (0b10, 0b11):
            return None
        s = (h1 >> 10) & 1
        i1 = 1 ^ ((h2 >> 13) & 1) ^ s
        i2 = 1 ^ ((h2 >> 11) & 1) ^ s
        imm = sign_extend((s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3ff) << 12) |
                          ((h2 & 0x7ff) << 1), 25)
        link, h12 = (h2 >> 14) & 1, (h2 >> 12) & 1
        if link and h12:
            return at + 4 + imm, True, "bl"
        if link:
            return ((at + 4) & ~3) + (imm & ~3), False, "blx"
        if h12:
            return at + 4 + imm, True, "b"
        return None
    w = u32(img, at)
    off = sign_extend(w & 0xffffff, 24) * 4
    if w >> 25 == 0b1111101:
        return at + 8 + off + ((w >> 24) & 1) * 2, True, "blx"
    if w >> 28 != 0xf and (w >> 24) & 0xf in (0xa, 0xb):
        return at + 8 + off, False, "bl" if (w >> 24) & 1 else "b"
    return None


BRANCH_RELOCATIONS = {"R_ARM_CALL": (False, True), "R_ARM_JUMP24": (False, False),
                      "R_ARM_THM_CALL": (True, True), "R_ARM_THM_JUMP24": (True, False)}


def check_interworking(img, s, readelf, elf, thumb):
    """Every call and tail call between the image's ARM and Thumb code, as
    linked: a call into the other state is a BLX to the routine itself, a call
    in the same state a BL; a tail call (B) cannot change state, so into the
    other state it must go through a linker veneer. Returns the counts."""
    funcs = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    func_names = {p[7] for p in (l.split() for l in funcs.splitlines())
                  if len(p) == 8 and p[3] == "FUNC"}
    counts = {"thumb_to_arm": 0, "arm_to_thumb": 0, "veneers": 0, "same_state": 0}
    for section, at, rtype, value, name, _ in elf_relocations(readelf, elf):
        if value is None or not section.startswith(".rel.text") or \
                rtype not in BRANCH_RELOCATIONS or name not in func_names:
            continue
        from_thumb, is_call = BRANCH_RELOCATIONS[rtype]
        to_thumb = name in thumb
        dest = s[name] & ~1
        got = decode_branch(img, at, from_thumb)
        if not check(got is not None, "no branch at 0x%x (%s to %s)" % (at, rtype, name)):
            continue
        target, target_thumb, kind = got
        if from_thumb == to_thumb:
            counts["same_state"] += 1
            check(target == dest and target_thumb == to_thumb,
                  "%s at 0x%x reaches 0x%x, not %s at 0x%x" % (kind, at, target, name, dest))
        elif is_call:
            counts["thumb_to_arm" if from_thumb else "arm_to_thumb"] += 1
            check(kind == "blx" and target == dest and target_thumb == to_thumb,
                  "%s at 0x%x calls %s code %s (0x%x) without changing state (%s to 0x%x)"
                  % ("Thumb" if from_thumb else "ARM", at, "ARM" if from_thumb else "Thumb",
                     name, dest, kind, target))
        else:
            counts["veneers"] += 1
            check(target != dest, "tail call at 0x%x straight into %s (%s code) without a veneer"
                  % (at, name, "Thumb" if to_thumb else "ARM"))
    return counts


def check_loaded_sections(readelf, elf):
    # The image file holds .head, .text and .data (tools/pack-image): code or
    # data the linker put anywhere else, interworking glue among them, would
    # be missing from it.
    out = subprocess.run([readelf, "-SW", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+"
                     r"[0-9a-f]+\s+(\S*A\S*)\s", line)
        if m and m.group(2) != "NOBITS" and int(m.group(3), 16) != 0:
            check(m.group(1) in (".head", ".text", ".data"),
                  "allocated section %s (0x%s bytes) is not in the image file"
                  % (m.group(1), m.group(3)))


LAYOUT_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                        "image_layout.h")


def layout_constants(path):
    """The #define values of image_layout.h (numbers and sums of numbers)."""
    values = {}
    for line in open(path):
        m = re.match(r"#define\s+(\w+)\s+([0-9a-fx +\-()]+?)\s*(/\*.*)?$", line.strip())
        if m:
            values[m.group(1)] = eval(m.group(2), {"__builtins__": {}})
    return values


def check_layout_header(img, s, data):
    # The assembly and C++ take these from include/image_layout.h, the linker
    # script has its own copies: a value changed on one side only would make
    # the start-up code use other bounds than the image reserves.
    c = layout_constants(LAYOUT_H)
    table = struct.unpack_from("<7I", img, s["loader_info_table"])
    w = s["startup_link_words"]
    window_end = (u32(img, w + 28) + s["cache_window_add"] + 8) & 0xffffffff
    seen = {
        "KERNEL_ENTRY_OFFSET": table[4],
        "ARENA_SIZE": table[5],
        "STARTUP_STACK_SIZE": s["__stack_top"] - s["__bss_end"],
        "CACHE_DEFER_MARGIN": window_end - s["__bss_end"],
        "IMAGE_MAGIC": u32(img, 0x24),
        "IMAGE_BYTE_ORDER_MARK": u32(img, 0x30),
        "IMAGE_TABLE_MARKER": u32(img, 0x34),
        "LOADER_INFO_MAGIC": table[1],
        "PE_HEADER_OFFSET": u32(img, 0x3c),
        "TEXT_START": s["boot_entry"],
        "DATA_FILE_SIZE": data[3],
        "DATA_MEMORY_SIZE": data[1],
    }
    for name, value in seen.items():
        check(c.get(name) == value, "image_layout.h: %s is %s, the image has 0x%x"
              % (name, hex(c[name]) if name in c else "missing", value))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--max-before-payload", type=lambda v: int(v, 0),
                    help="fail when more bytes than this precede the payload")
    args = ap.parse_args()
    img = open(args.image, "rb").read()
    s = elf_symbols(args.elf, nm=args.nm)
    check_headers(img, s)
    _text, data = check_pe(img, s)
    thumb = thumb_functions(args.readelf, args.elf)
    check_pe_entry(img, s, thumb)
    check_loaded_sections(args.readelf, args.elf)
    calls = check_interworking(img, s, args.readelf, args.elf, thumb)
    check_layout_header(img, s, data)
    size = check_payload(img, s, os.path.getsize(args.kernel))
    check_layout(img, s)
    check_stop_hooks(img, s)
    check_guard_fix_order(img, s)
    counts = check_relocations(img, s, args.readelf, args.elf)
    payload = s["payload_end"] - s["payload_start"]
    before = s["payload_start"]
    check(img[before:before + 6] == bytes([0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00]),
          "the XZ magic is not at payload_start (0x%x)" % before)
    print("bytes before the payload: %d (0x%x)" % (before, before))
    if args.max_before_payload is not None:
        check(before <= args.max_before_payload, "%d bytes before the payload, more than %d"
              % (before, args.max_before_payload))
    print("image %d bytes, payload %d bytes (stream + size word), kernel %d bytes" %
          (len(img), payload, size))
    print("overhead (everything but payload and size word): %d bytes (0x%x)" %
          (len(img) - payload, len(img) - payload))
    print("code and read-only data before the payload: 0x%x; relocations: %s" %
          (s["payload_start"], ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    print("interworking: %d Thumb-to-ARM and %d ARM-to-Thumb calls (BLX), %d veneers, "
          "%d calls within one state" % (calls["thumb_to_arm"], calls["arm_to_thumb"],
                                         calls["veneers"], calls["same_state"]))
    for f in failures:
        print("FAIL: " + f)
    print("PASS" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
