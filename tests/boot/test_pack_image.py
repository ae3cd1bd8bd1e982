#!/usr/bin/env python3
"""pack-image's command line: --help, the errors for a missing, empty,
unreadable kernel and an unwritable output (non-zero exit, a message naming
the problem, no OUTPUT and no temporary file left), and a good run that
reports its sizes and replaces an existing OUTPUT whole.

  test_pack_image.py PACK_IMAGE CONFIG KERNEL
"""
import os
import subprocess
import sys
import tempfile

PACK, CONFIG, KERNEL = sys.argv[1:4]
failures = []


def run(*args):
    r = subprocess.run([sys.executable, PACK, "--config", CONFIG] + list(args),
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def expect(cond, what):
    if not cond:
        failures.append(what)


with tempfile.TemporaryDirectory() as d:
    rc, out = run("--help")
    expect(rc == 0 and "KERNEL" in out and "OUTPUT" in out, "--help: %d %r" % (rc, out[:200]))

    empty = os.path.join(d, "empty")
    open(empty, "wb").close()
    out_path = os.path.join(d, "out.img")
    cases = [
        ("missing kernel", [os.path.join(d, "nope"), out_path], "no such file"),
        ("empty kernel", [empty, out_path], "empty"),
        ("directory as kernel", [d, out_path], "not a regular file"),
        # /proc/self/mem opens but its first page cannot be read, even by root.
        ("unreadable kernel", ["/proc/self/mem", out_path], "cannot read"),
        ("unwritable output", [KERNEL, os.path.join(d, "no-dir", "out.img")], "cannot write"),
        ("output is a directory", [KERNEL, d], "cannot write"),
    ]
    for name, args, text in cases:
        rc, out = run(*args)
        expect(rc != 0, "%s: exit status 0" % name)
        expect(text in out, "%s: message %r lacks %r" % (name, out.strip(), text))
        expect(not os.path.exists(out_path), "%s: left an output" % name)
    leftovers = [f for f in os.listdir(d) if f.startswith(".pack-image-")]
    expect(not leftovers, "temporary files left: %r" % leftovers)

    with open(out_path, "wb") as f:
        f.write(b"old contents")
    rc, out = run(KERNEL, out_path)
    size = os.path.getsize(KERNEL)
    expect(rc == 0, "good run failed: %s" % out)
    expect(("kernel %d bytes" % size) in out and "payload" in out and "image" in out,
           "good run does not report its sizes: %r" % out)
    img = open(out_path, "rb").read()
    expect(img[:2] == b"MZ" and int.from_bytes(img[0x2c:0x30], "little") == len(img),
           "good run wrote no whole image")
    expect(("image %d bytes" % len(img)) in out, "reported image size differs from the file")

for f in failures:
    print("FAIL: " + f)
print("PASS" if not failures else "%d failures" % len(failures))
sys.exit(1 if failures else 0)
