#!/usr/bin/env bash
# xz-oneshot against xz: a payload as the image carries it (stream + size
# word) decodes to what `xz -dc --single-stream` gives, in both forms of the
# tool; damaged or foreign input gives the driver's message and the status.
# Usage: oneshot_tool_test.sh XZ_ONESHOT WORKDIR
set -euo pipefail
tool=$1; work=$2
rm -rf "$work"; mkdir -p "$work"; cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

head -c 300000 /usr/arm-linux-gnueabi/lib/libc.so.6 > plain 2>/dev/null || head -c 300000 /usr/lib/arm-none-eabi/lib/libc.a > plain
xz --format=xz --check=crc32 --arm --lzma2=dict=32MiB -c plain > plain.xz
size=$(stat -c %s plain)
python3 -c "import struct,sys; sys.stdout.buffer.write(open('plain.xz','rb').read() + struct.pack('<I', $size))" > payload
xz -dc --single-stream plain.xz > reference

"$tool" payload out || fail "one-shot exit $?"
cmp out reference || fail "one-shot output differs"
"$tool" --limit "$size" plain.xz out2 || fail "--limit exit $?"
cmp out2 reference || fail "--limit output differs"
"$tool" --multi 333 77 plain.xz out3 || fail "multi exit $?"
cmp out3 reference || fail "multi-call output differs"

# (input, expected status, expected message)
check() {
  local input=$1 want=$2 message=$3 rc=0
  "$tool" "$input" bad.out 2> err || rc=$?
  [ "$rc" = "$want" ] || fail "$input: exit $rc, expected $want"
  grep -qxF "$message" err || fail "$input: message '$(cat err)'"
}
# A flipped byte in the middle of the LZMA data.
python3 -c "
d = bytearray(open('payload','rb').read()); d[len(d)//2] ^= 0x55; open('flipped','wb').write(d)"
check flipped 7 "XZ-compressed data is corrupt"
# Not an XZ stream at all.
python3 -c "
d = bytearray(open('payload','rb').read()); d[0] = 0x1f; open('notxz','wb').write(d)"
check notxz 5 "Input is not in the XZ format (wrong magic bytes)"
# A size word one short: the output fills while input is left (DECODE_STALLED).
python3 -c "import struct; open('short','wb').write(open('plain.xz','rb').read() + struct.pack('<I', $size - 1))"
check short 8 "XZ-compressed data is corrupt"
# A size word one long: the stream ends before the bound (reported corrupt).
python3 -c "import struct; open('long','wb').write(open('plain.xz','rb').read() + struct.pack('<I', $size + 1))"
check long 7 "XZ-compressed data is corrupt"
# A damaged size word near 4 GiB: the stream ends long before the bound, and
# the tool neither fills nor touches 4 GiB of room on the way.
python3 -c "import struct; open('huge','wb').write(open('plain.xz','rb').read() + struct.pack('<I', 0xFFFFFFF0))"
check huge 7 "XZ-compressed data is corrupt"
peak_kib=$(python3 -c "
import resource, subprocess, sys
subprocess.run([sys.argv[1], 'huge', 'huge.out'], stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)" "$tool")
[ "$peak_kib" -lt 262144 ] || fail "huge: peak memory ${peak_kib} KiB"
# CRC64 check: valid .xz, not supported here.
xz --format=xz --check=crc64 -c plain > crc64.xz
python3 -c "import struct; open('crc64','wb').write(open('crc64.xz','rb').read() + struct.pack('<I', $size))"
check crc64 6 "Input was encoded with settings that are not supported by this XZ decoder"
echo "xz-oneshot: all checks passed"
