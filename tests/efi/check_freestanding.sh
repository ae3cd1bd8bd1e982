#!/usr/bin/env bash
# Checks the EFI stub's objects as compiled for the image: the PE image
# carries no relocation records, so no object may hold an absolute address in
# its data (R_ARM_ABS32 outside debug information), reach data through a
# global offset table, run static constructors, keep variables in bss, or
# call the run-time helpers the image does not link (division, 64-bit shifts).
# Usage: check_freestanding.sh READELF NM OBJECT...
set -u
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
            if (sec ~ /^\.rel\.debug/ || sec ~ /^\.rel\.ARM\.ex/) next
            if ($3 == "R_ARM_ABS32" || $3 == "R_ARM_GOT_BREL" || $3 == "R_ARM_GOT32" || $3 == "R_ARM_GOT_PREL" || $3 == "R_ARM_TARGET1")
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
    # The stub's variables live in the initialised data: the boot wrapper
    # clears bss after the hand-over, and nothing clears it before.
    bss=$("$nm" "$obj" | awk '$2 ~ /^[bBcC]$/ {print $3}')
    if [ -n "$bss" ]; then
        echo "$name: variables in bss:" $bss
        status=1
    fi
    helpers=$("$nm" -u "$obj" | awk '{print $NF}' |
        grep -E '^__aeabi_(u?idiv|u?idivmod|uldivmod|ldivmod|llsl|llsr|lasr)$|^__(u?div|u?mod)[sd]i3$|^__cxa_|^__gxx_personality' || true)
    if [ -n "$helpers" ]; then
        echo "$name: calls helpers the image does not have: $helpers"
        status=1
    fi
done
if [ $status -eq 0 ]; then
    echo "checked $# objects: no absolute data, no constructors, no bss, no forbidden helpers"
fi
exit $status
