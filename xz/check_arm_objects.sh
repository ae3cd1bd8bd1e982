#!/usr/bin/env bash
# Compiles the decoder's sources for the image (freestanding ARM, -fpic) at
# -O2 and -Os and checks the objects:
#  - the state records have their image sizes (static_asserts in the sources);
#  - no division, modulo or 64-bit shift helper is referenced, and the LZMA
#    decoder's object references no outside symbol at all;
#  - no relocation outside the debug sections stores an absolute address or
#    needs a linker-built GOT: the decoder's code and data work wherever the
#    image runs.
# Usage: check_arm_objects.sh OUTDIR STAMP INCLUDE_DIR... -- SOURCE...
set -euo pipefail
out=$1; stamp=$2; shift 2
incs=()
while [ "$1" != "--" ]; do incs+=("-I$1"); shift; done
shift
cxx=${ARM_CXX:-arm-none-eabi-g++}
nm=${ARM_NM:-arm-none-eabi-nm}
readelf=${ARM_READELF:-arm-none-eabi-readelf}
mkdir -p "$out"
flags=(-std=c++20 -Wall -Wextra -Werror -march=armv5te -marm -mno-unaligned-access
       -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fpic)
forbidden='^(__aeabi_(uidiv|uidivmod|idiv|idivmod|uldivmod|ldivmod|llsl|llsr|lasr)|__(u?div|u?mod)(si|di)3|__udivmoddi4|__(ashl|lshr|ashr)di3)$'
bad_reloc='R_ARM_(ABS|TARGET1|TARGET2|GOT|GOTOFF|PREL31_ABS|GLOB_DAT|JUMP_SLOT|RELATIVE)'
fail=0
for opt in -O2 -Os; do
  for src in "$@"; do
    obj="$out/$(basename "$src" .cpp)${opt}.o"
    "$cxx" "${flags[@]}" "$opt" "${incs[@]}" -c "$src" -o "$obj"
    helpers=$("$nm" -u "$obj" | awk '{print $NF}' | grep -E "$forbidden" || true)
    if [ -n "$helpers" ]; then
      echo "error: $src ($opt) calls run-time helpers the image must not link: $helpers" >&2
      fail=1
    fi
    # The symbol loop makes no hidden calls: the LZMA decoder's object
    # references nothing outside itself (no memcpy, no helper).
    if [ "$(basename "$src")" = lzma.cpp ]; then
      undefined=$("$nm" -u "$obj" | awk '{print $NF}')
      if [ -n "$undefined" ]; then
        echo "error: $src ($opt) calls out of the symbol loop's object: $undefined" >&2
        fail=1
      fi
    fi
    relocs=$("$readelf" -rW "$obj" | awk '/^Relocation section/ {sec=$3} /^[0-9a-f]+ / && sec !~ /debug/ {print sec, $3, $5}' \
             | grep -E "$bad_reloc" || true)
    if [ -n "$relocs" ]; then
      echo "error: $src ($opt) has absolute or GOT relocations:" >&2
      echo "$relocs" >&2
      fail=1
    fi
  done
done
[ "$fail" = 0 ] || exit 1
touch "$stamp"
