#!/usr/bin/env bash
# Checks objects compiled for the image (cmake/arm_image_flags.cmake). The
# image is entered wherever it was loaded and the PE image carries no
# relocation records, so no object may
#  - hold an absolute address or need a linker-built GOT: no R_ARM_ABS*,
#    R_ARM_TARGET1/2, R_ARM_GOT*, R_ARM_PREL31_ABS, R_ARM_GLOB_DAT,
#    R_ARM_JUMP_SLOT or R_ARM_RELATIVE outside the debug information, and
#    no absolute MOVW/MOVT pair (R_ARM_MOVW_ABS_NC, R_ARM_MOVT_ABS and their
#    Thumb forms, which ARMv7 code such as the EFI stub's may use), nor
#    R_ARM_THM_ABS5;
#  - run static constructors or destructors;
#  - keep variables in bss: the EFI stub runs before anything clears it, and
#    the boot wrapper clears it only after the hand-over;
#  - call the run-time helpers the image does not link: division and modulo,
#    64-bit shifts, the C++ ABI's guards, atexit and personality routines.
# Options, for objects held to more:
#  --no-writable-data    no variables of their own at all (no .data either);
#  --undefined-only A,B  references no outside symbol but A, B, ...;
#  --no-undefined        references no outside symbol at all.
# Usage: check_freestanding.sh [OPTION...] READELF NM OBJECT...
set -u
no_writable=0
restrict_undefined=0
allowed=
while [ $# -gt 0 ]; do
    case $1 in
        --no-writable-data) no_writable=1; shift ;;
        --undefined-only) restrict_undefined=1; allowed=$2; shift 2 ;;
        --no-undefined) restrict_undefined=1; allowed=; shift ;;
        *) break ;;
    esac
done
readelf=$1
nm=$2
shift 2
status=0
for obj in "$@"; do
    name=$(basename "$obj")
    relocs=$("$readelf" -rW "$obj") || { echo "$name: readelf failed"; status=1; continue; }
    # Section by section: "Relocation section '.rel.data.rel.ro' at ..."
    bad=$(echo "$relocs" | awk '
        /^Relocation section/ { sec = $3; gsub("\047", "", sec); next }
        /R_ARM_/ {
            if (sec ~ /^\.rel(a)?\.debug/) next
            if ($3 ~ /^R_ARM_(ABS|TARGET1|TARGET2|GOT|PREL31_ABS|GLOB_DAT|JUMP_SLOT|RELATIVE|(THM_)?MOV[WT]_ABS|THM_ABS)/)
                print sec ": " $3 " " $5
        }')
    if [ -n "$bad" ]; then
        echo "$name: absolute addresses or GOT use:"
        echo "$bad"
        status=1
    fi
    if "$readelf" -SW "$obj" | grep -Eq '\.(init_array|ctors|fini_array|dtors)'; then
        echo "$name: static constructors or destructors"
        status=1
    fi
    symbols=$("$nm" "$obj") || { echo "$name: nm failed"; status=1; continue; }
    bss=$(echo "$symbols" | awk '$2 ~ /^[bBcC]$/ {print $3}')
    if [ -n "$bss" ]; then
        echo "$name: variables in bss:" $bss
        status=1
    fi
    if [ $no_writable = 1 ]; then
        data=$(echo "$symbols" | awk '$2 ~ /^[dDgG]$/ {print $3}')
        if [ -n "$data" ]; then
            echo "$name: writable data:" $data
            status=1
        fi
    fi
    undefined=$("$nm" -u "$obj" | awk '{print $NF}')
    helpers=$(echo "$undefined" | grep -E \
        '^__aeabi_(u?idiv|u?idivmod|u?ldivmod|llsl|llsr|lasr)$|^__(u?div|u?mod)[sd]i3$|^__udivmoddi4$|^__(ashl|lshr|ashr)di3$|^__cxa_|^__gxx_personality' || true)
    if [ -n "$helpers" ]; then
        echo "$name: calls helpers the image does not have:" $helpers
        status=1
    fi
    if [ $restrict_undefined = 1 ]; then
        patterns=(-e '')
        for sym in ${allowed//,/ }; do patterns+=(-e "$sym"); done
        outside=$(echo "$undefined" | grep -v -x -F "${patterns[@]}" || true)
        if [ -n "$outside" ]; then
            echo "$name: references outside symbols it must not:" $outside
            status=1
        fi
    fi
done
if [ $status -eq 0 ]; then
    echo "checked $# objects: no absolute data, no constructors, no bss, no forbidden helpers"
fi
exit $status
