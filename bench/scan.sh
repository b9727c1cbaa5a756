#!/usr/bin/env bash
# Builds Release and runs the scan benchmark: bench/scan.sh [--tree DIR] [--fresh]
# The tree (about a million entries) is generated once and kept for later runs.
# The full scan is `obrisk-service run`'s, paired with the development server on
# the build's OBRISK_DEFAULT_SERVER_URL (a free http://127.0.0.1:PORT), its
# token in the private keyring of scripts/with-keyring.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ -n "${OBRISK_KEYRING:-}" ] || exec "$top/scripts/with-keyring" "$0" "$@"
build="$top/build-release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBRISK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target scan_bench obrisk-service -j2
exec "$build/bench/scan_bench" run "$@"
