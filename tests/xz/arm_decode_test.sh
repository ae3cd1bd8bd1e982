#!/usr/bin/env bash
# The decoder as 32-bit ARM code (ARMv5TE, no unaligned access) under
# qemu-arm, against `xz -dc --single-stream`, over streams of several kinds.
# Usage: arm_decode_test.sh XZ_ARM_DECODE QEMU_ARM WORKDIR
set -euo pipefail
decoder=$1; qemu=$2; work=$3
rm -rf "$work"; mkdir -p "$work"; cd "$work"
python3 - <<'PY'
import glob, os, random
def gather(paths, size):
    out = b""
    for p in paths:
        if len(out) >= size:
            break
        try:
            out += open(p, "rb").read()
        except OSError:
            pass
    return out[:size]
arm = gather(sorted(glob.glob("/usr/arm-linux-gnueabi/lib/*.so.*")) + sorted(glob.glob("/usr/lib/arm-none-eabi/lib/*.a")), 2500000)
open("arm", "wb").write(arm)
open("text", "wb").write(gather(sorted(glob.glob("/usr/include/*.h")), 700000))
open("runs", "wb").write(b"a" * 200000)
r = random.Random(5)
open("random", "wb").write(bytes(r.getrandbits(8) for _ in range(150000)))
PY
[ -s arm ] || { echo "FAIL: no ARM code found" >&2; exit 1; }
n=0
while read -r input opts; do
  n=$((n + 1))
  xz --format=xz $opts -c "$input" > s$n.xz
  size=$(stat -c %s "$input")
  python3 -c "import struct,sys; sys.stdout.buffer.write(open('s$n.xz','rb').read() + struct.pack('<I', $size))" > p$n
  "$qemu" "$decoder" p$n o$n || { echo "FAIL: $input $opts: exit $?" >&2; exit 1; }
  xz -dc --single-stream s$n.xz | cmp - o$n || { echo "FAIL: $input $opts: output differs" >&2; exit 1; }
done <<'CASES'
arm --check=crc32 --arm --lzma2=dict=32MiB
arm --check=none --arm --lzma2=preset=9e,lc=0,lp=2,pb=2
text --check=crc32 -6 --block-size=100000
text --check=crc32 --lzma2=dict=4KiB,lc=4,lp=0,pb=0
runs --check=crc32 -1
random --check=crc32 --arm --lzma2=preset=3
arm --check=crc32 --arm --lzma2=preset=6 -T2 --block-size=300000
CASES
echo "ARM decoder: $n streams agree with xz"
