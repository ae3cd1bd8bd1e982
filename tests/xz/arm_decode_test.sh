#!/usr/bin/env bash
# The decoder as 32-bit ARM code (ARMv4, no unaligned access) under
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
"$qemu" "$decoder" --self-check || { echo "FAIL: self-check: exit $?" >&2; exit 1; }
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
# The block check of an ARM-filtered stream (computed in the filter's pass):
# each byte of the stored CRC32 flipped, and bytes all through the LZMA data
# flipped, must each be refused.
xz --format=xz --check=crc32 --arm --lzma2=dict=32MiB -c arm > d.xz
python3 - "$(stat -c %s arm)" <<'PY'
import struct, sys
size = int(sys.argv[1])
d = open("d.xz", "rb").read()
backward = struct.unpack("<I", d[-8:-4])[0]
check = len(d) - 12 - (backward + 1) * 4 - 4   # the block's CRC32, before the index
cases = [check + k for k in range(4)] + [12 + 64 + i * (check - 200) // 24 for i in range(24)]
for n, at in enumerate(cases):
    bad = bytearray(d)
    bad[at] ^= 0x10
    open("bad%d" % n, "wb").write(bytes(bad) + struct.pack("<I", size))
open("bad.count", "w").write(str(len(cases)))
PY
for k in $(seq 0 $(( $(cat bad.count) - 1 ))); do
  if "$qemu" "$decoder" bad$k bad.out 2>/dev/null; then
    echo "FAIL: damaged stream bad$k decoded without an error" >&2; exit 1
  fi
done
echo "ARM decoder: $n streams agree with xz; $(cat bad.count) damaged ones refused"
