#!/usr/bin/env bash
# Demo: installs what is missing, builds the image's parts and the bundled
# 1 MiB test kernel, wraps the kernel into a boot image with tools/pack-image
# and boots it on QEMU's virt board (cortex-a15) with QEMU's own loader. The
# test kernel then reports what it was handed and checks its own body.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target image_objects testkernel_1m

mkdir -p "$top/out"
kernel="$build/testkernel/testkernel-1m.bin"
image="$top/out/demo.img"
python3 "$top/tools/pack-image" --config "$build/image/pack-image.json" "$kernel" "$image"

echo "demo: booting $image on qemu-system-arm -M virt -cpu cortex-a15 ..."
report=$(QEMU_AUDIO_DRV=none timeout 120 qemu-system-arm -M virt -cpu cortex-a15 \
  -display none -nic none -serial none -monitor none \
  -semihosting-config enable=on,target=native -kernel "$image" 2>&1 >/dev/null) && status=0 || status=$?
echo "$report"
line=$(printf '%s\n' "$report" | grep '^TK ' || true)
if [ -z "$line" ]; then
  echo "demo: the test kernel did not report (QEMU exit status $status)" >&2
  exit 1
fi
get() { printf '%s\n' "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
cat <<TEXT
demo: the kernel was entered at 0x$(get run) with r0=0x$(get r0), r1=0x$(get r1) (machine number),
      r2=0x$(get r2) (device tree, magic 0x$(get dtb)); CPSR 0x$(get cpsr) (SVC mode, IRQ and FIQ
      masked), MMU $( [ "$(get m)" = 00000000 ] && echo off || echo on), data cache $( [ "$(get c)" = 00000000 ] && echo off || echo on);
      checksum of its $((16#$(get size))) bytes: $(get checksum). QEMU exit status $status.
TEXT
[ "$status" = 0 ]
