#!/usr/bin/env bash
# Transfers against their baseline, in one run: a 2 GiB upload and a 2 GiB
# download by the agent as users run it (`obrisk-service run`, paired with the
# development server on 127.0.0.1 through a real keyring, 8 MiB chunks, each
# chunk hashed and checked), timed from the command being queued to its
# final result; against the same bytes through `openssl dgst -sha256` and
# curl one after the other: up, openssl over the file, then curl sending it
# to the same server, which hashes the body as it arrives (/dev/sink); down,
# curl fetching the file from the same server, then openssl over what it
# wrote. Three runs of each side, alternating, and the medians. Also the
# agent's resident memory above its idle figure and its CPU seconds per GiB
# (the baseline's: curl's and openssl's).
#
# The server must not be what is measured: curl's own upload rate to it is
# printed, and below MIN_SERVER_MIBS (900) MiB/s the transfer rows read NO.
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
up_target=1.10
down_target=0.90
max_above_idle_mib=12
min_server_mibs="${MIN_SERVER_MIBS:-900}"
runs=3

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

# ---- one server for both sides ----
"$server_program" "$port" "$shared/source.bin" "$chunk" >"$work/server.out" &
pids+=("$!")
download="$(wait_for_line "$work/server.out" download "$!")"
TIMEFORMAT='%R %U %S'
baseline() {  # DIRECTION -> "wall cpu curl_mibs" of curl and openssl one after the other
    local timing
    cat "$shared/source.bin" >/dev/null  # both sides read from the page cache
    if [[ "$1" == upload ]]; then
        timing="$({ time {
            sha_of "$shared/source.bin" >"$work/baseline.sha"
            curl -sf -T "$shared/source.bin" -H 'Expect:' -o "$work/baseline.far" -w '%{speed_upload}' \
                "$url/dev/sink" >"$work/curl.rate"
        }; } 2>&1)"
        [[ "$(cat "$work/baseline.sha")" == "$source_sha" && "$(json_field sha256 <"$work/baseline.far")" == "$source_sha" ]] ||
            { echo "the baseline upload arrived damaged" >&2; exit 1; }
    else
        timing="$({ time {
            curl -sf -o "$work/curl.bin" -w '%{speed_download}' "$url/dev/transfers/$download/bytes" >"$work/curl.rate"
            sha_of "$work/curl.bin" >"$work/baseline.sha"
        }; } 2>&1)"
        [[ "$(cat "$work/baseline.sha")" == "$source_sha" ]] || { echo "the baseline download arrived damaged" >&2; exit 1; }
        rm -f "$work/curl.bin"
    fi
    awk -v rate="$(cat "$work/curl.rate")" '{ printf "%s %.3f %.0f\n", $1, $2 + $3, rate / 1048576 }' <<<"$timing"
}

# ---- the agent ----
code="$(curl -sf -X POST "$url/dev/pairing-codes" -d '{}' | json_field code)"
"$service" pair "$code" --name "Transfer benchmark" >/dev/null
"$service" share "$shared" >/dev/null
"$service" run >"$work/service.log" 2>&1 &
supervisor="$!"
pids+=("$supervisor")
# Where the kernel confines the agent, `run` supervises it as a child of its own.
agent_pid() {
    local worker
    worker="$(pgrep -P "$supervisor" -f agent-worker || true)"
    echo "${worker:-$supervisor}"
}
# Idle is the agent online, its scan of the shared folder done, and quiet:
# under 0.02 CPU seconds in each of three 1-second intervals in a row.
echo "Waiting for the agent to come online and settle ..." >&2
quiet=0
agent="$(agent_pid)"
before="$(cpu_seconds "$agent")"
for _ in $(seq 120); do
    sleep 1
    kill -0 "$supervisor" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
    [[ "$(agent_pid)" == "$agent" ]] || { agent="$(agent_pid)"; before="$(cpu_seconds "$agent")"; quiet=0; continue; }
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

agent_upload() {  # -> "wall cpu peak_above_idle_kib"
    local upload
    upload="$(curl -sf -X POST "$url/dev/uploads" -H 'content-type: application/json' \
        -d "{\"totalBytes\":$size,\"chunkSize\":$chunk}" | json_field transferId)"
    cat "$shared/source.bin" >/dev/null
    agent_run transfer_send "{\"transferId\":\"$upload\",\"totalBytes\":$size,\"chunkSize\":$chunk,\"path\":\"$shared/source.bin\"}"
    # The server checked each chunk against the digest sent with it; these are
    # the digests of the file's own chunks, in order.
    curl -sf "$url/dev/transfers/$upload" | python3 -c '
import hashlib, json, sys
accepted = json.load(sys.stdin)["chunkSha256s"]
with open(sys.argv[1], "rb") as source:
    own = [hashlib.sha256(chunk).hexdigest() for chunk in iter(lambda: source.read(int(sys.argv[2])), b"")]
sys.exit(0 if accepted == own else 1)' "$shared/source.bin" "$chunk" ||
        { echo "the agent's upload arrived damaged" >&2; exit 1; }
}

agent_download() {  # -> "wall cpu peak_above_idle_kib"
    rm -f "$shared/in/received.bin"
    agent_run transfer_receive \
        "{\"transferId\":\"$download\",\"totalBytes\":$size,\"folder\":\"$shared/in\",\"name\":\"received.bin\"}"
    [[ "$(sha_of "$shared/in/received.bin")" == "$source_sha" ]] || { echo "the agent's download arrived damaged" >&2; exit 1; }
    rm -f "$shared/in/received.bin"
}

# Alternating runs, so that a change in the machine's speed meets both sides.
for direction in upload download; do
    for run in $(seq "$runs"); do
        echo "${direction^}, run $run of $runs: curl + openssl, then the agent ..." >&2
        baseline "$direction" >>"$work/$direction.baseline"
        "agent_$direction" >>"$work/$direction.agent"
    done
done
stop_all

# One table in bench/run's form: columns at least two blanks apart.
table="$(python3 - "$work" "$size" "$chunk" "$idle_kib" "$up_target" "$down_target" "$max_above_idle_mib" \
    "$min_server_mibs" <<'PY'
import statistics, sys
work = sys.argv[1]
size, chunk, idle = map(float, sys.argv[2:5])
targets = {"upload": float(sys.argv[5]), "download": float(sys.argv[6])}
limit, min_server = float(sys.argv[7]), float(sys.argv[8])
mib, gib = 1 << 20, 1 << 30
def runs(name):
    with open(f"{work}/{name}") as f:
        return [list(map(float, line.split())) for line in f if line.strip()]
up_curl = [r[2] for r in runs("upload.baseline")]
server = statistics.median(up_curl)
server_ok = server >= min_server
rows = [("scenario", "ours", "baseline", "ratio", "target", "met"),
        ("server: curl -T of the file to it (median)", f"{server:.0f} MiB/s", f"{min(up_curl):.0f}..{max(up_curl):.0f}",
         "-", f">= {min_server:.0f} MiB/s", "yes" if server_ok else "NO")]
notes = []
for name in ("upload", "download"):
    ours, base = runs(f"{name}.agent"), runs(f"{name}.baseline")
    wall = statistics.median(r[0] for r in ours)
    cpu = statistics.median(r[1] for r in ours)
    peak = max(r[2] for r in ours)
    base_wall = statistics.median(r[0] for r in base)
    base_cpu = statistics.median(r[1] for r in base)
    ratio = base_wall / wall
    met = ratio >= targets[name] and server_ok
    rows.append((f"{name} {size / mib:.0f} MiB, {chunk / mib:.0f} MiB chunks (median of {len(ours)})",
                 f"{size / mib / wall:.0f} MiB/s", f"{size / mib / base_wall:.0f} MiB/s", f"{ratio:.2f}",
                 f">= {targets[name]:.2f}", "yes" if met else "NO"))
    rows.append((f"{name}: agent memory above idle (most)", f"{peak / 1024:.1f} MiB", f"idle {idle / 1024:.1f} MiB", "-",
                 f"<= {limit:.0f} MiB", "yes" if peak / 1024 <= limit else "NO"))
    rows.append((f"{name}: CPU seconds per GiB", f"{cpu / (size / gib):.2f} s", f"{base_cpu / (size / gib):.2f} s",
                 f"{base_cpu / cpu:.2f}", "-", "-"))
    notes.append(f"{name} runs, ours / curl + openssl (s): " +
                 ", ".join(f"{o[0]:.2f} / {b[0]:.2f}" for o, b in zip(ours, base)))
for row in rows:
    print("%-56s  %12s  %14s  %7s  %12s  %4s" % row)
print()
for note in notes:
    print(f"({note})")
PY
)"
echo "$table"
echo "(load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; files on $(df -T "$work" | awk 'NR == 2 { print $2 }'))"
# A missed target fails the run.
! grep -q '  NO$' <<<"$table"
