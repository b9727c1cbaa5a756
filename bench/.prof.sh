#!/usr/bin/env bash
# Transfers against their baseline, in one run: a 2 GiB upload and a 2 GiB
# download by the agent as users run it (`obrisk-service run`, paired with the
# development server on 127.0.0.1 through a real keyring, 8 MiB chunks, each
# chunk hashed and checked), timed from the command being queued to its
# final result; against the same bytes through `openssl dgst -sha256` and
# curl one after the other: up, openssl over the file, then curl sending it
# to a server that hashes the body as it arrives; down, curl fetching the
# file from a server, then openssl over what it wrote. Also the agent's
# resident memory above its idle figure and its CPU seconds per GiB
# (the baseline's: curl's and openssl's).
#
#   bench/transfers.sh [BUILD_DIR]     (a Release build; default build-release)
#
# SIZE_MIB (default 2048), CHUNK_MIB (default 8) and BENCH_DIR (where the
# files go, default the temporary folder) change the set-up. The development
# server listens on the build's OBRISK_DEFAULT_SERVER_URL, which must be a
# free http://127.0.0.1:PORT.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$top/build-release}")"
[ -n "${OBRISK_KEYRING:-}" ] || exec "$top/scripts/with-keyring" "$0" "$build"
size=$(( ${SIZE_MIB:-2048} * 1024 * 1024 ))
chunk=$(( ${CHUNK_MIB:-8} * 1024 * 1024 ))
target_ratio=0.90
max_above_idle_mib=16

cmake --build "$build" --target obrisk-service transfer_bench_server -- -j2 >/dev/null
service="$build/src/service/obrisk-service"
server_program="$build/bench/transfer_bench_server"

url="$(sed -n 's/^OBRISK_DEFAULT_SERVER_URL:[A-Z]*=//p' "$build/CMakeCache.txt")"
port="${url#http://127.0.0.1:}"
if [[ ! "$port" =~ ^[0-9]+$ ]]; then
    echo "transfers: the build's OBRISK_DEFAULT_SERVER_URL is $url; this benchmark needs http://127.0.0.1:PORT" >&2
    exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "transfers: port $port on 127.0.0.1 is taken; the agent only talks to $url, so stop what listens there" >&2
    exit 1
fi

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/obrisk-transfers-XXXXXX")"
shared="$work/shared"
mkdir -p "$shared/in" "$work/home"/{config,data,cache,runtime}
chmod 700 "$work/home/runtime"
# A private home: the settings and the token (in the private keyring) of this run only.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime"

pids=()
stop_all() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

now() { date +%s.%N; }
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
sha_of() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }
wait_for_line() {  # FILE KEY PID -> the value of KEY=... once the process printed it
    local value
    for _ in $(seq 600); do
        value="$(sed -n "s/^$2=//p" "$1" | head -n1)"
        [[ -n "$value" ]] && { echo "$value"; return; }
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    echo "transfers: no $2 from $1" >&2
    cat "$1" >&2
    exit 1
}
clock_ticks="$(getconf CLK_TCK)"
cpu_seconds() { awk -v hz="$clock_ticks" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz }' "/proc/$1/stat"; }
memory_kib() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"; }

echo "Preparing a $(( size / 1024 / 1024 )) MiB file in $work ..." >&2
# Incompressible bytes, at the cipher's speed rather than the kernel's random source's.
head -c "$size" /dev/zero | openssl enc -aes-128-ctr -K "$(openssl rand -hex 16)" -iv "$(printf "%032d" 0)" >"$shared/source.bin"
source_sha="$(sha_of "$shared/source.bin")"

# ---- the baseline ----
python3 "$top/bench/transfer_sink.py" "$shared/source.bin" >"$work/sink.out" &
pids+=("$!")
sink="http://127.0.0.1:$(wait_for_line "$work/sink.out" port "$!")"
TIMEFORMAT='%R %U %S'
baseline() {  # DIRECTION -> "wall cpu" of curl and openssl one after the other
    local timing
    cat "$shared/source.bin" >/dev/null  # both sides read from the page cache
    if [[ "$1" == upload ]]; then
        timing="$({ time {
            sha_of "$shared/source.bin" >"$work/baseline.sha"
            curl -sf -T "$shared/source.bin" -H 'Expect:' "$sink/upload" >"$work/baseline.far"
        }; } 2>&1)"
        [[ "$(cat "$work/baseline.sha")" == "$source_sha" && "$(cat "$work/baseline.far")" == "$source_sha" ]] ||
            { echo "the baseline upload arrived damaged" >&2; exit 1; }
    else
        timing="$({ time {
            curl -sf -o "$work/curl.bin" "$sink/source.bin"
            sha_of "$work/curl.bin" >"$work/baseline.sha"
        }; } 2>&1)"
        [[ "$(cat "$work/baseline.sha")" == "$source_sha" ]] || { echo "the baseline download arrived damaged" >&2; exit 1; }
        rm -f "$work/curl.bin"
    fi
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$timing"
}
echo "Baseline: curl + openssl ..." >&2
read -r base_up_wall base_up_cpu < <(baseline upload)
read -r base_down_wall base_down_cpu < <(baseline download)
stop_all

# ---- the agent ----
"$server_program" "$port" "$shared/source.bin" "$chunk" >"$work/server.out" &
pids+=("$!")
download="$(wait_for_line "$work/server.out" download "$!")"
code="$(curl -sf -X POST "$url/dev/pairing-codes" -d '{}' | json_field code)"
"$service" pair "$code" --name "Transfer benchmark" >/dev/null
"$service" share "$shared" >/dev/null
"$service" run >"$work/service.log" 2>&1 &
agent="$!"
pids+=("$agent")
# Idle is the agent online, its scan of the shared folder done, and quiet:
# under 0.02 CPU seconds in each of three 1-second intervals in a row.
echo "Waiting for the agent to come online and settle ..." >&2
quiet=0
before="$(cpu_seconds "$agent")"
for _ in $(seq 120); do
    sleep 1
    kill -0 "$agent" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
    after="$(cpu_seconds "$agent")"
    online="$(curl -sf "$url/dev/devices" | python3 -c 'import json,sys; print(json.load(sys.stdin)["devices"][0]["state"])')"
    if [[ "$online" == online ]] && awk "BEGIN { exit !($after - $before < 0.02) }"; then quiet=$((quiet + 1)); else quiet=0; fi
    before="$after"
    [ "$quiet" -ge 3 ] && break
done
[ "$quiet" -ge 3 ] || { echo "transfers: the agent did not settle" >&2; exit 1; }
idle_kib="$(memory_kib "$agent" VmRSS)"

agent_run() {  # TYPE PAYLOAD -> "wall cpu peak_above_idle_kib", the result in $work/result.json
    local cpu0 t0 id t1 cpu1 state
    echo 5 >"/proc/$agent/clear_refs"  # the peak starts again from the resident size now
    cpu0="$(cpu_seconds "$agent")"
    t0="$(now)"
    id="$(curl -sf -X POST "$url/dev/commands" -H 'content-type: application/json' \
        -d "{\"type\":\"$1\",\"payload\":$2}" | json_field id)"
    for _ in $(seq 60); do
        curl -sf "$url/dev/commands/$id?wait=60" >"$work/result.json"
        state="$(json_field state <"$work/result.json")"
        [[ "$state" == done ]] && break
    done
    t1="$(now)"
    cpu1="$(cpu_seconds "$agent")"
    [[ "$state" == done ]] || { echo "transfers: the $1 command did not end" >&2; exit 1; }
    python3 -c 'import json,sys; r=json.load(sys.stdin)["result"]; sys.exit(0 if r["ok"] else r)' <"$work/result.json" >&2
    echo "$(python3 -c "print($t1 - $t0)") $(python3 -c "print($cpu1 - $cpu0)") $(( $(memory_kib "$agent" VmHWM) - idle_kib ))"
}

echo "Upload: the agent ..." >&2
perf record -g -p "${pids[0]},$agent" -o /tmp/up.data 2>/dev/null & perfpid=$!; sleep 0.5
upload="$(curl -sf -X POST "$url/dev/uploads" -H 'content-type: application/json' \
    -d "{\"totalBytes\":$size,\"chunkSize\":$chunk}" | json_field transferId)"
cat "$shared/source.bin" >/dev/null
read -r up_wall up_cpu up_peak < <(agent_run transfer_send \
    "{\"transferId\":\"$upload\",\"totalBytes\":$size,\"chunkSize\":$chunk,\"path\":\"$shared/source.bin\"}")
# The server checked each chunk against the digest sent with it; these are
# the digests of the file's own chunks, in order.
curl -sf "$url/dev/transfers/$upload" | python3 -c '
import hashlib, json, sys
accepted = json.load(sys.stdin)["chunkSha256s"]
with open(sys.argv[1], "rb") as source:
    own = [hashlib.sha256(chunk).hexdigest() for chunk in iter(lambda: source.read(int(sys.argv[2])), b"")]
sys.exit(0 if accepted == own else 1)' "$shared/source.bin" "$chunk" ||
    { echo "the agent's upload arrived damaged" >&2; exit 1; }

kill -INT $perfpid; wait $perfpid || true
echo "Download: the agent ..." >&2
strace -f -tt -T -e trace=pwrite64,recvfrom,read,sendto,write,openat,ftruncate -o /tmp/down.strace -p "$agent" 2>/dev/null & perfpid=$!; sleep 0.5
read -r down_wall down_cpu down_peak < <(agent_run transfer_receive \
    "{\"transferId\":\"$download\",\"totalBytes\":$size,\"folder\":\"$shared/in\",\"name\":\"received.bin\"}")
kill -INT $perfpid; wait $perfpid || true
[[ "$(sha_of "$shared/in/received.bin")" == "$source_sha" ]] || { echo "the agent's download arrived damaged" >&2; exit 1; }
stop_all

# One table in bench/run's form: columns at least two blanks apart.
table="$(python3 - "$size" "$chunk" "$target_ratio" "$max_above_idle_mib" "$idle_kib" \
    upload "$up_wall" "$up_cpu" "$up_peak" "$base_up_wall" "$base_up_cpu" \
    download "$down_wall" "$down_cpu" "$down_peak" "$base_down_wall" "$base_down_cpu" <<'PY'
import sys
size, chunk, target, limit, idle = map(float, sys.argv[1:6])
mib, gib = 1 << 20, 1 << 30
rows = [("scenario", "ours", "baseline", "ratio", "target", "met")]
for at in (6, 12):
    name = sys.argv[at]
    wall, cpu, peak, base_wall, base_cpu = map(float, sys.argv[at + 1:at + 6])
    ratio = base_wall / wall
    rows.append((f"{name} {size / mib:.0f} MiB, {chunk / mib:.0f} MiB chunks", f"{size / mib / wall:.0f} MiB/s",
                 f"{size / mib / base_wall:.0f} MiB/s", f"{ratio:.2f}", f">= {target:.2f}", "yes" if ratio >= target else "NO"))
    rows.append((f"{name}: agent memory above idle", f"{peak / 1024:.1f} MiB", f"idle {idle / 1024:.1f} MiB", "-",
                 f"<= {limit:.0f} MiB", "yes" if peak / 1024 <= limit else "NO"))
    rows.append((f"{name}: CPU seconds per GiB", f"{cpu / (size / gib):.2f} s", f"{base_cpu / (size / gib):.2f} s",
                 f"{base_cpu / cpu:.2f}", "-", "-"))
for row in rows:
    print("%-52s  %12s  %14s  %7s  %10s  %4s" % row)
PY
)"
echo "$table"
echo "(load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; files on $(df -T "$work" | awk 'NR == 2 { print $2 }'))"
# A missed target fails the run.
! grep -q '  NO$' <<<"$table"
