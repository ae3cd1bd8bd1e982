#!/usr/bin/env bash
# Installs what is missing, builds everything (host tools and tests, the image,
# the test kernels) and runs every test, QEMU boots included.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build=${BUILD_DIR:-$top/build}
jobs=$(nproc)
cmake -S "$top" -B "$build" -G Ninja
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --timeout 600 --output-on-failure "$@"
