#!/usr/bin/env bash
# Demo: installs what is missing, builds the image's parts and the bundled
# 1 MiB test kernel, wraps the kernel into a boot image with tools/pack-image
# and boots it on QEMU's virt board (cortex-a15) twice: with QEMU's own loader
# (the boot-loader road) and as a UEFI application of the 32-bit ARM UEFI
# firmware (the UEFI road). The test kernel then reports what it was handed
# and checks its own body.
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

# report ROAD TEXT: the test kernel's report on one road.
report() {
  local road=$1 text=$2 status=$3
  local line
  line=$(printf '%s\n' "$text" | grep '^TK ' || true)
  if [ -z "$line" ]; then
    echo "demo: the test kernel did not report on the $road road (QEMU exit status $status)" >&2
    return 1
  fi
  get() { printf '%s\n' "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
  onoff() { [ "$1" = 00000000 ] && echo off || echo on; }
  # What the entry CPSR says: its mode and which of IRQ and FIQ are masked.
  local cpsr mode masks
  cpsr=$((16#$(get cpsr)))
  case $((cpsr & 0x1f)) in
    16) mode=User ;; 17) mode=FIQ ;; 18) mode=IRQ ;; 19) mode=SVC ;; 22) mode=Monitor ;;
    23) mode=Abort ;; 26) mode=HYP ;; 27) mode=Undefined ;; 31) mode=System ;; *) mode=unknown ;;
  esac
  masks="IRQ $( [ $((cpsr & 0x80)) != 0 ] && echo masked || echo enabled), FIQ $( [ $((cpsr & 0x40)) != 0 ] && echo masked || echo enabled)"
  cat <<TEXT
demo ($road): the kernel was entered at 0x$(get run) with r0=0x$(get r0), r1=0x$(get r1) (machine number),
      r2=0x$(get r2) (device tree, magic 0x$(get dtb)); CPSR 0x$(get cpsr) ($mode mode, $masks),
      MMU $(onoff "$(get m)"), data cache $(onoff "$(get c)"), instruction cache $(onoff "$(get i)");
      checksum of its $((16#$(get size))) bytes: $(get checksum). QEMU exit status $status.
TEXT
  [ "$status" = 0 ] && [ "$(get checksum)" = ok ]
}

# uefi_report TEXT: what the kernel found of the firmware (device tree /chosen
# and the UEFI system table), from the test kernel's TKU lines.
uefi_report() {
  local tku
  tku=$(printf '%s\n' "$1" | grep '^TKU ' | tr ' ' '\n')
  val() { printf '%s\n' "$tku" | sed -n "s/^$1=//p" | head -n 1; }
  local args
  args=$(printf '%s' "$(val bootargs_hex0)" | sed 's/../\\x&/g')
  cat <<TEXT
      /chosen: bootargs "$(printf "$args")", UEFI system table at 0x$(val st),
      memory map at 0x$(val mmap_start) ($((16#$(val mmap_size))) bytes, descriptors of $((16#$(val mmap_dsize))) bytes);
      system table signature ok: $(val st_sig_ok), $((16#$(val st_ncfg))) configuration tables;
      $((16#$(val rt_count))) runtime regions, virtual addresses from 0x$(val rt_vmin).
TEXT
}

echo "demo: booting $image on qemu-system-arm -M virt -cpu cortex-a15 with QEMU's loader ..."
text=$(QEMU_AUDIO_DRV=none timeout 120 qemu-system-arm -M virt -cpu cortex-a15 \
  -display none -nic none -serial none -monitor none \
  -semihosting-config enable=on,target=native -kernel "$image" 2>&1 >/dev/null) && status=0 || status=$?
printf '%s\n' "$text" | grep '^TK ' || true
report boot-loader "$text" "$status"

echo
echo "demo: booting $image on the 32-bit ARM UEFI firmware (AAVMF) with options \"console=ttyAMA0 demo=1\" ..."
vars=$(mktemp)
serial=$(mktemp)
trap 'rm -f "$vars" "$serial"' EXIT
cp /usr/share/AAVMF/AAVMF32_VARS.fd "$vars"
text=$(QEMU_AUDIO_DRV=none timeout 180 qemu-system-arm -M virt -cpu cortex-a15 -m 1G \
  -display none -nic none -serial "file:$serial" -monitor none \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF32_CODE.fd \
  -drive if=pflash,format=raw,file="$vars" \
  -semihosting-config enable=on,target=native -kernel "$image" -append "console=ttyAMA0 demo=1" \
  2>&1 >/dev/null) && status=0 || status=$?
# The firmware's console, without its terminal escapes: the stub's lines.
sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g; s/\r//g' "$serial" | grep 'EFI stub:' || true
printf '%s\n' "$text" | grep '^TK ' || true
report UEFI "$text" "$status"
uefi_report "$text"
