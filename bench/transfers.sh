#!/usr/bin/env bash
# Transfers against their baseline, in one run: a 2 GiB upload and a 2 GiB
# download through the agent's TransferWorker (8 MiB chunks, every chunk
# hashed and checked) against the same bytes sent by curl in one request and
# hashed with `openssl dgst -sha256`. The development server runs as a process
# of its own on 127.0.0.1, checking digests without keeping uploaded bytes.
#
#   bench/transfers.sh [BUILD_DIR]     (a Release build; default build-release)
#
# SIZE_MIB (default 2048), CHUNK_MIB (default 8) and BENCH_DIR (where the
# files go, default the temporary folder) change the set-up.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build-release}"
size=$(( ${SIZE_MIB:-2048} * 1024 * 1024 ))
chunk=$(( ${CHUNK_MIB:-8} * 1024 * 1024 ))
target_ratio=0.70
max_chunks_memory=3

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBRISK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target transfer_bench transfer_bench_server -- -j2 >/dev/null
bench="$build/bench/transfer_bench"
server_program="$build/bench/transfer_bench_server"

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/obrisk-transfers-XXXXXX")"
server_pid=""
stop_server() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}
trap 'stop_server; rm -rf "$work"' EXIT

now() { date +%s.%N; }
field() { sed -n "s/^$1=//p" "$2" | head -n1; }
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
sha_of() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }

# Starts the server (optionally serving FILE in chunks of N) and sets url, token, download.
start_server() {
    stop_server
    "$server_program" "$@" >"$work/server.out" &
    server_pid=$!
    for _ in $(seq 600); do
        if [[ -n "$(field token "$work/server.out")" && ( $# -eq 0 || -n "$(field download "$work/server.out")" ) ]]; then
            break
        fi
        sleep 0.1
    done
    url="$(field url "$work/server.out")"
    token="$(field token "$work/server.out")"
    download="$(field download "$work/server.out")"
    [[ -n "$token" ]] || { echo "the development server did not start" >&2; exit 1; }
}

new_upload() {  # TOTAL CHUNK -> transfer id
    curl -sf -X POST "$url/dev/uploads" -H 'content-type: application/json' \
        -d "{\"totalBytes\":$1,\"chunkSize\":$2}" | json_field transferId
}

upload_digest() {  # ID -> the server's digest of what arrived
    curl -sf "$url/dev/transfers/$1" | json_field sha256
}

echo "Preparing a $(( size / 1024 / 1024 )) MiB file in $work ..." >&2
head -c "$size" /dev/urandom >"$work/source.bin"
source_sha="$(sha_of "$work/source.bin")"
cat "$work/source.bin" >/dev/null  # both sides read from the page cache

# One table in bench/run's form: columns at least two blanks apart.
row() { printf '%-42s  %14s  %16s  %7s  %10s  %4s\n' "$@"; }
results=()
record() {  # scenario ours_seconds baseline_seconds peak_bytes_above_idle
    local line
    while IFS= read -r line; do results+=("$line"); done < <(python3 - "$@" "$size" "$chunk" "$target_ratio" "$max_chunks_memory" <<'PY'
import sys
name, ours, base, peak, size, chunk, target, chunks = sys.argv[1:]
ours, base, peak, size, chunk, target, chunks = map(float, (ours, base, peak, size, chunk, target, chunks))
mib = 1024 * 1024
ratio = base / ours
label = f"{name} {size / mib:.0f} MiB, {chunk / mib:.0f} MiB chunks"
print(f"{label}\t{size / mib / ours:.0f} MiB/s\t{size / mib / base:.0f} MiB/s\t{ratio:.2f}\t>= {target:.2f}\t{'yes' if ratio >= target else 'NO'}")
print(f"{name}: agent memory above idle\t{peak / mib:.1f} MiB\t-\t-\t< {chunks * chunk / mib:.0f} MiB\t{'yes' if peak < chunks * chunk else 'NO'}")
PY
)
}
ours_seconds() { sed -n 's/.*seconds=\([0-9.e+-]*\).*/\1/p' "$work/ours.out"; }
ours_peak() { sed -n 's/.*peak_above_idle=\([0-9-]*\).*/\1/p' "$work/ours.out"; }

# ---- upload ----
start_server
echo "Upload: curl + openssl ..." >&2
whole="$(new_upload "$size" "$size")"
t0="$(now)"
digest="$(sha_of "$work/source.bin")"
curl -sf -o /dev/null -T "$work/source.bin" -H 'Expect:' \
    -H "authorization: Bearer $token" -H 'content-type: application/octet-stream' \
    -H "x-chunk-sha256: $digest" "$url/api/agent/transfers/$whole/data?offset=0"
t1="$(now)"
baseline_upload="$(python3 -c "print($t1 - $t0)")"
[[ "$(upload_digest "$whole")" == "$source_sha" ]] || { echo "baseline upload arrived damaged" >&2; exit 1; }

echo "Upload: the agent ..." >&2
chunked="$(new_upload "$size" "$chunk")"
"$bench" upload "$url" "$token" "$chunked" "$work/source.bin" "$chunk" >"$work/ours.out"
[[ "$(upload_digest "$chunked")" == "$source_sha" ]] || { echo "the agent's upload arrived damaged" >&2; exit 1; }
record upload "$(ours_seconds)" "$baseline_upload" "$(ours_peak)"
stop_server

# ---- download ----
echo "Download: curl + openssl ..." >&2
start_server "$work/source.bin" "$size"
t0="$(now)"
curl -sf -o "$work/curl.bin" -H "authorization: Bearer $token" \
    "$url/api/agent/transfers/$download/data?offset=0&wait=20"
digest="$(sha_of "$work/curl.bin")"
t1="$(now)"
baseline_download="$(python3 -c "print($t1 - $t0)")"
[[ "$digest" == "$source_sha" ]] || { echo "baseline download arrived damaged" >&2; exit 1; }
rm -f "$work/curl.bin"

echo "Download: the agent ..." >&2
start_server "$work/source.bin" "$chunk"
mkdir -p "$work/in"
"$bench" download "$url" "$token" "$download" "$size" "$work/in" "source.bin" >"$work/ours.out"
[[ "$(sha_of "$work/in/source.bin")" == "$source_sha" ]] || { echo "the agent's download arrived damaged" >&2; exit 1; }
record download "$(ours_seconds)" "$baseline_download" "$(ours_peak)"
stop_server

row scenario ours baseline ratio target met
for line in "${results[@]}"; do
    IFS=$'\t' read -r -a columns <<<"$line"
    row "${columns[@]}"
done
# A missed target fails the run.
! printf '%s\n' "${results[@]}" | cut -f6 | grep -qx NO
