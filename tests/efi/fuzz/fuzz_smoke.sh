#!/usr/bin/env bash
# Brief fuzz run for ctest over the seed lines (each with a slot count of 10
# in front), then a bounded number of runs. Usage: fuzz_smoke.sh FUZZER SEEDS WORKDIR
set -euo pipefail
fuzzer=$1; seeds=$2; work=$3
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
n=0
while IFS= read -r line; do
    printf '\n\000%s' "$line" > "$work/seeds/seed$n"
    n=$((n + 1))
done < "$seeds"
cd "$work"
"$fuzzer" -runs=2000000 -max_total_time=30 -max_len=256 -seed=1 corpus seeds
