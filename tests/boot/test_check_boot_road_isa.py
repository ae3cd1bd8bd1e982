#!/usr/bin/env python3
"""The post-link ARMv4 check (check_boot_road_isa.py) against a fixture with
planted faults and against the built image.

  test_check_boot_road_isa.py FIXTURE_ELF IMAGE_ELF

The fixture (fixtures/boot_road_isa.S) reaches routines in every way the
check follows and plants one instruction outside ARMv4 in each of several;
the check must name exactly those, and nothing of the routines that no one
reaches. On the image it must pass, reach the road's routines, keep libfdt's
alignment-refusal return off in its one place, and fail on the HYP words
once it is told not to accept them.
"""
import os
import re
import subprocess
import sys

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_boot_road_isa.py")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args):
    r = subprocess.run([sys.executable, CHECK] + list(args), capture_output=True, text=True)
    faults = re.findall(r"^FAIL: (\w+)\+0x[0-9a-f]+ \(0x[0-9a-f]+\): ([^:]+): (.*)$", r.stdout, re.M)
    return r, faults


# The fixture's planted faults: routine, instruction as printed, reason.
FIXTURE_FAULTS = {
    ("planted_bx", "bx lr", "not an ARMv4 instruction"),
    ("planted_clz", "clz r0, r0", "not an ARMv4 instruction"),
    ("planted_ldrd", "ldrd r2, [r0]", "not an ARMv4 instruction"),
    ("planted_pld", "pld [r0]", "unconditional instruction space (ARMv5 and later)"),
    ("planted_eret", "eret", "not an ARMv4 instruction"),
    ("fdt_ro_probe_", "bx lr", "not an ARMv4 instruction"),
    ("planted_thumb", "word 00004770", "Thumb code"),
}
FIXTURE_REACHED = {"road_entry", "clean_leaf", "planted_bx", "planted_clz", "planted_ldrd",
                   "runs_off_the_end", "planted_pld", "planted_eret", "fdt_ro_probe_",
                   "planted_thumb"}

# Routines of each part of the road that the walk must reach in the image.
IMAGE_EXPECT = ["boot_entry", "check_placement", "prepare_and_unpack", "handover_to_kernel",
                "jump_to_kernel", "hyp_mode_init", "hyp_trap_dispatch", "cpu_type_table",
                "mmu4_cache_enable", "mmu4_cache_clean", "mmu7_cache_clean",
                "halt_with_message", "boot_char_output",
                "fix_stack_guard_slot", "dt_pick_memory_start", "unpack_kernel_image",
                "memmove", "memset", "fdt_path_offset", "fdt_getprop", "fdt_next_node",
                "fdt_ro_probe_", "fdt_next_tag", "fdt_offset_ptr"]
IMAGE_EXPECT_MANGLED = ["arena_alloc", "arena_release", "create_stream_decoder",
                        "step_stream_decoder", "decode_lzma_symbols", "build_crc32_table",
                        "xz_single_call_decode"]
HYP_ROUTINES = {"boot_entry", "handover_to_kernel", "hyp_mode_init", "hyp_call_set_vector_base",
                "hyp_trap_dispatch", "hyp_mmu_off_and_jump"}


def main():
    fixture, image = sys.argv[1], sys.argv[2]

    r, faults = run("--elf", fixture, "--root", "road_entry", "--list")
    check(r.returncode == 1, "fixture: exit status %d, not 1" % r.returncode)
    got = {(name, insn.strip(), why.strip()) for name, insn, why in faults}
    check(got == FIXTURE_FAULTS, "fixture: faults %r, expected %r" % (sorted(got), sorted(FIXTURE_FAULTS)))
    reached = set(re.findall(r"^reached: (\S+)$", r.stdout, re.M))
    check(reached == FIXTURE_REACHED, "fixture: reached %r" % sorted(reached))
    check("unreached" not in r.stdout, "fixture: an unreached routine is named:\n" + r.stdout)
    check("clean_leaf" not in {f[0] for f in faults}, "fixture: the data word in clean_leaf was decoded")
    # A routine that must be reached and is not fails the check.
    r2, _ = run("--elf", fixture, "--root", "clean_leaf", "--expect", "planted_bx")
    check(r2.returncode == 1 and "planted_bx is not reached" in r2.stdout,
          "fixture: a missing --expect routine passes:\n" + r2.stdout)

    expect = []
    names = subprocess.run(["arm-none-eabi-nm", image], check=True, capture_output=True,
                           text=True).stdout.split()
    for base in IMAGE_EXPECT_MANGLED:
        mangled = [n for n in names if n.startswith("_Z%d%s" % (len(base), base))]
        check(len(mangled) == 1, "image: %s is %r" % (base, mangled))
        expect += mangled[:1]
    args = ["--elf", image] + sum((["--expect", n] for n in IMAGE_EXPECT + expect), [])
    r, faults = run(*args)
    check(r.returncode == 0 and not faults, "image: the check fails:\n" + r.stdout)
    kept = re.findall(r"^kept off: (\w+)\+0x[0-9a-f]+ \(0x[0-9a-f]+\): ([^:]+):", r.stdout, re.M)
    check(kept == [("fdt_ro_probe_", "bx lr")], "image: kept off %r" % kept)

    r, faults = run("--no-hyp-words", *args)
    named = {f[0] for f in faults}
    check(r.returncode == 1 and named == HYP_ROUTINES,
          "image without the HYP words: faults in %r, expected %r" % (sorted(named), sorted(HYP_ROUTINES)))
    check(all(re.match(r"^(hvc #?0|eret(eq)?|isb sy|msr ELR_hyp, r\d+)$", f[1].strip())
              for f in faults), "image without the HYP words: %r" % faults)

    for f in failures:
        print("FAIL: " + f)
    print("PASS" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
