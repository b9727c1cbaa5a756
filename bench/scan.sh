#!/usr/bin/env bash
# Builds Release and runs the scan benchmark: bench/scan.sh [--tree DIR] [--fresh]
# The tree (about a million entries) is generated once and kept for later runs.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build-release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBRISK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target scan_bench -j2
exec "$build/bench/scan_bench" run "$@"
