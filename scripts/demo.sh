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
onoff() { [ "$1" = 00000000 ] && echo off || echo on; }
# What the entry CPSR says: its mode and which of IRQ and FIQ are masked.
cpsr=$((16#$(get cpsr)))
case $((cpsr & 0x1f)) in
  16) mode=User ;; 17) mode=FIQ ;; 18) mode=IRQ ;; 19) mode=SVC ;; 22) mode=Monitor ;;
  23) mode=Abort ;; 26) mode=HYP ;; 27) mode=Undefined ;; 31) mode=System ;; *) mode=unknown ;;
esac
masks="IRQ $( [ $((cpsr & 0x80)) != 0 ] && echo masked || echo enabled), FIQ $( [ $((cpsr & 0x40)) != 0 ] && echo masked || echo enabled)"
cat <<TEXT
demo: the kernel was entered at 0x$(get run) with r0=0x$(get r0), r1=0x$(get r1) (machine number),
      r2=0x$(get r2) (device tree, magic 0x$(get dtb)); CPSR 0x$(get cpsr) ($mode mode, $masks),
      MMU $(onoff "$(get m)"), data cache $(onoff "$(get c)"), instruction cache $(onoff "$(get i)");
      checksum of its $((16#$(get size))) bytes: $(get checksum). QEMU exit status $status.
TEXT
[ "$status" = 0 ]
