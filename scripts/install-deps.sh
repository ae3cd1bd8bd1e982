#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages.
# Idempotent: packages already present are left alone, so a second run is quick.
set -euo pipefail

PKGS=(
  cmake make ninja-build g++ git python3
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  g++-arm-linux-gnueabi
  qemu-system-arm qemu-user qemu-efi-arm u-boot-qemu swtpm swtpm-tools
  device-tree-compiler libfdt-dev
  xz-utils liblzma-dev googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev gdb-multiarch dosfstools mtools valgrind
)

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

missing=()
if ! dpkg --print-foreign-architectures | grep -qx armel; then
  $SUDO dpkg --add-architecture armel
  need_update=1
fi
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
export DEBIAN_FRONTEND=noninteractive
updated=0
if [ ${#missing[@]} -ne 0 ] || [ "${need_update:-0}" = 1 ]; then
  $SUDO apt-get update -q
  updated=1
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PKGS[@]} packages present"
else
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The image links Debian's armel libfdt.a. libfdt-dev:armel conflicts with the
# host's libfdt-dev (the package is not co-installable), so its .deb is
# fetched and unpacked into the project's own .deps/ folder instead.
top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/.deps/libfdt-armel"
if [ ! -f "$dest/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  [ "$updated" = 1 ] || $SUDO apt-get update -q
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -q libfdt-dev:armel)
  rm -rf "$dest"; mkdir -p "$dest"
  dpkg-deb -x "$tmp"/libfdt-dev_*_armel.deb "$dest"
  rm -rf "$tmp"
  echo "install-deps: unpacked libfdt-dev:armel into $dest"
fi
