#!/usr/bin/env bash
# Brief fuzz run for ctest: fresh seeds, then a bounded number of runs.
# Usage: fuzz_smoke.sh SEED_TOOL FUZZER WORKDIR
set -euo pipefail
seeds_tool=$1; fuzzer=$2; work=$3
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
"$seeds_tool" "$work/seeds"
cd "$work"
"$fuzzer" -runs=30000 -max_total_time=60 -max_len=16384 -seed=1 corpus seeds
