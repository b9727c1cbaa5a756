#!/usr/bin/env bash
# Idle cost of the agent, online against the development server with a shared
# folder of 100,000 files whose initial scan has finished:
#   obrisk-service run           memory and CPU seconds sampled every 10 s for
#                                10 minutes, with the memory's slope; where the
#                                memory is (smaps per library, the heap) goes to
#                                BUILD_DIR/bench-logs/idle-memory.md. Confined,
#                                the service is two processes (the supervisor
#                                and its agent-worker) that share most of their
#                                library pages: resident sizes count those
#                                twice, so the target holds the sum of their
#                                proportional set sizes (Pss), which counts a
#                                page shared by n processes 1/n in each
#   obrisk --background          resident memory under X11 (Xvfb) and Wayland
#                                (a headless Weston) with the window never
#                                shown: no OpenGL, no web engine mapped; then
#                                the time it takes to show the window when
#                                asked on its instance channel
# Prints scenario, ours, baseline, ratio, target, met; exits 1 when a target
# is missed.
#
#   bench/idle.sh [BUILD_DIR]      (default build-release, a Release build)
#
# IDLE_MINUTES (default 10) changes the service's window.
#
# Runs in a private HOME and XDG folders under BUILD_DIR/bench-data/idle and,
# through scripts/with-keyring, a private D-Bus session with an unlocked
# keyring. The development server listens on the build's
# OBRISK_DEFAULT_SERVER_URL, which must be a free http://127.0.0.1:PORT.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$top/build-release}")"
[ -n "${OBRISK_KEYRING:-}" ] || exec "$top/scripts/with-keyring" "$0" "$build"

minutes="${IDLE_MINUTES:-10}"  # the service's window
sample=10                       # seconds between samples
files=100000                    # 100 folders of 1,000 files
data="$build/bench-data/idle"
tree="$data/shared"
service="$build/src/service/obrisk-service"
desktop="$build/src/host/obrisk"
devserver="$build/tools/devserver/obrisk-devserver"
for program in "$service" "$desktop" "$devserver" Xvfb weston; do
  command -v "$program" >/dev/null || { echo "idle: $program is not there (bench/packages.txt)" >&2; exit 1; }
done

url="$(sed -n 's/^OBRISK_DEFAULT_SERVER_URL:[A-Z]*=//p' "$build/CMakeCache.txt")"
port="${url#http://127.0.0.1:}"
if [[ ! "$port" =~ ^[0-9]+$ ]]; then
  echo "idle: the build's OBRISK_DEFAULT_SERVER_URL is $url; this benchmark needs http://127.0.0.1:PORT" >&2
  exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "idle: port $port on 127.0.0.1 is taken; the agent only talks to $url, so stop what listens there" >&2
  exit 1
fi

if [ "$(cat "$tree.generated" 2>/dev/null)" != "$files" ]; then
  echo "idle: making $files files in $tree ..." >&2
  rm -rf "$tree" && mkdir -p "$tree"
  for d in $(seq -w 0 99); do
    mkdir "$tree/folder-$d"
    (cd "$tree/folder-$d" && touch file-{000..999}.txt)
  done
  echo "$files" >"$tree.generated"
fi

# A fresh private home for every run: settings, the token (in the private
# keyring) and the trash of this run only.
home="$data/home"
rm -rf "$home"
mkdir -p "$home"/{config,data,cache,runtime}
chmod 700 "$home/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime"
export QTWEBENGINE_DISABLE_SANDBOX=1
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

"$devserver" --port "$port" >"$data/devserver.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  grep -q '^Pairing code: ' "$data/devserver.log" && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$data/devserver.log" >&2; exit 1; }
  sleep 0.1
done
code="$(sed -n 's/^Pairing code: //p' "$data/devserver.log")"
"$service" pair "$code" --name "Idle benchmark" >/dev/null
"$service" share "$tree" >/dev/null

clock_ticks="$(getconf CLK_TCK)"
cpu_seconds() {  # user + system of the processes so far
  local pid
  for pid in "$@"; do cat "/proc/$pid/stat"; done |
    awk -v hz="$clock_ticks" '{ sub(/^.*\) /, ""); sum += $12 + $13 } END { printf "%.3f\n", sum / hz }'
}
rss_mib() {  # of the processes together
  local pid
  for pid in "$@"; do cat "/proc/$pid/status"; done | awk '/^VmRSS:/ { sum += $2 } END { printf "%.1f\n", sum / 1024 }'
}
pss_mib() {  # what the processes together really cost: shared pages once
  local pid
  for pid in "$@"; do cat "/proc/$pid/smaps_rollup"; done | awk '/^Pss:/ { sum += $2 } END { printf "%.1f\n", sum / 1024 }'
}
index_count() {
  curl -sf --max-time 30 "$url/dev/index" | python3 -c 'import json, sys; print(json.load(sys.stdin)["count"])'
}
# Waits until the processes have used under 0.05 CPU seconds in each of three
# 2-second intervals in a row: their start-up work (scan, uploads) is done.
settle() {
  local quiet=0 before after
  before="$(cpu_seconds "$@")"
  for _ in $(seq 150); do
    sleep 2
    kill -0 "$@" 2>/dev/null || { echo "idle: the program ended" >&2; return 1; }
    after="$(cpu_seconds "$@")"
    if awk "BEGIN { exit !($after - $before < 0.05) }"; then quiet=$((quiet + 1)); else quiet=0; fi
    before="$after"
    [ "$quiet" -ge 3 ] && return 0
  done
  echo "idle: the program did not settle within 300 s" >&2
  return 1
}

# The headless agent: online, initial scan uploaded, then a quiet minute.
"$service" run >"$data/service.log" 2>&1 &
agent="$!"
pids+=("$agent")
echo "idle: waiting for obrisk-service's initial scan ..." >&2
for _ in $(seq 300); do
  count="$(index_count || echo 0)"
  [ "$count" -ge "$files" ] && break
  kill -0 "$agent" 2>/dev/null || { cat "$data/service.log" >&2; exit 1; }
  sleep 5
done
[ "$count" -ge "$files" ] || { echo "idle: the index holds $count entries after 25 minutes" >&2; exit 1; }
# Where the kernel confines the agent, `run` is a small supervisor and the
# agent its child (agent-worker): the service's cost is both together.
worker="$(pgrep -P "$agent" -f agent-worker || true)"
service_pids=("$agent" ${worker:+"$worker"})
settle "${service_pids[@]}"
echo "idle: sampling obrisk-service every $sample s for $minutes minutes ..." >&2
samples="$data/service-samples.txt"
# Seconds since the start, the Pss of the service's processes together (MiB),
# their CPU seconds, the RSS of both together, then each process's RSS (MiB):
# `run`, then its agent. The slope is the resident sizes': a Pss moves when
# other programs on the machine map or unmap the same libraries.
: >"$samples"
for i in $(seq 0 $(( minutes * 60 / sample ))); do
  [ "$i" -eq 0 ] || sleep "$sample"
  line="$(( i * sample )) $(pss_mib "${service_pids[@]}") $(cpu_seconds "${service_pids[@]}") $(rss_mib "${service_pids[@]}")"
  for pid in "${service_pids[@]}"; do line+=" $(rss_mib "$pid")"; done
  echo "$line" >>"$samples"
done
read -r service_pss service_cpu service_slope run_rss worker_rss < <(python3 - "$samples" <<'PY'
import sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
t = [r[0] for r in rows]; pss = [r[1] for r in rows]; cpu = [r[2] for r in rows]; both = [r[3] for r in rows]
n = len(rows); mt = sum(t) / n; mb = sum(both) / n
slope = sum((a - mt) * (b - mb) for a, b in zip(t, both)) / sum((a - mt) ** 2 for a in t)
minutes = (t[-1] - t[0]) / 60
rss = [f"{max(r[i] for r in rows):.1f}" for i in range(4, len(rows[0]))] + ['-']
print(f"{max(pss):.1f} {(cpu[-1] - cpu[0]) / minutes:.3f} {slope * 600:+.2f} {rss[0]} {rss[1]}")
PY
)

# The physical pages the service's processes map, each counted once: what
# it costs where nothing else maps the same libraries. Page frame numbers
# are readable by root only; "-" otherwise.
distinct="$(python3 - "${service_pids[@]}" <<'PY'
import struct, sys
frames = set()
for pid in sys.argv[1:]:
    with open(f'/proc/{pid}/maps') as maps, open(f'/proc/{pid}/pagemap', 'rb') as pagemap:
        for line in maps:
            start, end = (int(x, 16) for x in line.split()[0].split('-'))
            if line.rstrip().endswith('[vsyscall]'):
                continue
            pagemap.seek(start // 4096 * 8)
            for (entry,) in struct.iter_unpack('<Q', pagemap.read((end - start) // 4096 * 8)):
                if entry >> 63:
                    frames.add(entry & ((1 << 55) - 1))
print('-' if frames <= {0} else f"{len(frames) * 4 / 1024:.1f}")
PY
)"

# Where the idle service's memory is: per mapped file, and the anonymous
# mappings (heap, thread arenas and stacks), for each of its processes.
mkdir -p "$build/bench-logs"
python3 - "${service_pids[@]}" >"$build/bench-logs/idle-memory.md" <<'PY'
import collections, os, sys
fields = ['Rss', 'Pss', 'Private_Clean', 'Private_Dirty', 'Anonymous']
print("Memory of the idle `obrisk-service run` after its scan of 100,000 files, by")
print("mapping (from /proc/PID/smaps, in MiB; Pss counts a page that n processes")
print("share 1/n in each).")
roles = ['`run`', 'its confined agent, `agent-worker`'] if len(sys.argv) > 2 else ['`run`, the agent itself']
for pid, role in zip(sys.argv[1:], roles):
    usage = collections.defaultdict(collections.Counter)
    name = None
    for line in open(f'/proc/{pid}/smaps'):
        head = line.split()
        if '-' in head[0] and ':' not in head[0]:
            path = head[5] if len(head) > 5 else ''
            name = os.path.basename(path) if path.startswith('/') else (path or '[anonymous]')
        elif head[0].rstrip(':') in fields:
            usage[name][head[0].rstrip(':')] += int(head[1])
    total = collections.Counter()
    for counts in usage.values():
        total.update(counts)
    print()
    print(f"{role} (process {pid}): {total['Rss'] / 1024:.1f} resident, {total['Pss'] / 1024:.1f} Pss, "
          f"{total['Private_Dirty'] / 1024:.1f} private dirty, {total['Anonymous'] / 1024:.1f} anonymous")
    print()
    print("| mapping | resident | Pss | private clean | private dirty | anonymous |")
    print("|---|---|---|---|---|---|")
    rest = collections.Counter()
    for mapping, counts in sorted(usage.items(), key=lambda item: -item[1]['Rss']):
        if counts['Rss'] >= 100:
            print(f"| {mapping} | " + " | ".join(f"{counts[f] / 1024:.2f}" for f in fields) + " |")
        else:
            rest.update(counts)
    print("| everything else | " + " | ".join(f"{rest[f] / 1024:.2f}" for f in fields) + " |")
PY
kill -TERM "$agent" && wait "$agent" || true

# The desktop program, hidden, with the same pairing and folder, on a display
# of each kind: NAME, then the environment that points it at the display.
# Sets desktop_rss, desktop_graphics (the OpenGL or web-engine libraries it
# mapped while hidden), desktop_open (seconds from the request to show the
# window to its answer that the window is visible) and desktop_open_cpu for
# that display.
declare -A desktop_rss desktop_graphics desktop_open desktop_open_cpu
measure_desktop() {
  local name="$1" app
  shift
  env "$@" "$desktop" --background >"$data/desktop-$name.log" 2>&1 &
  app="$!"
  pids+=("$app")
  echo "idle: waiting for obrisk --background ($name) to settle ..." >&2
  settle "$app"
  sleep 5
  desktop_rss[$name]="$(rss_mib "$app")"
  desktop_graphics[$name]="$(grep -oE 'lib(LLVM|GLX_mesa|EGL_mesa|Qt6WebEngine)[^/ ]*|[a-z0-9_]+_dri\.so' "/proc/$app/maps" \
    | sort -u | paste -sd, || true)"
  # What a second start or the tray's Show sends on the instance channel;
  # the answer comes once the window is built and shown. Its CPU seconds
  # (the program's, every thread) say more than the wall on a busy machine.
  local cpu_before
  cpu_before="$(cpu_seconds "$app")"
  desktop_open[$name]="$(python3 - "$XDG_RUNTIME_DIR/obrisk-desktop" <<'PY'
import socket, sys, time
channel = socket.socket(socket.AF_UNIX)
channel.connect(sys.argv[1])
start = time.monotonic()
channel.sendall(b"show\n")
answer = channel.makefile().readline().strip()
print(f"{time.monotonic() - start:.2f}" if answer == "visible" else "not shown")
PY
)"
  desktop_open_cpu[$name]="$(awk "BEGIN { printf \"%.2f\", $(cpu_seconds "$app") - $cpu_before }")"
  echo "idle: $name: ${desktop_rss[$name]} MiB hidden, $(rss_mib "$app") MiB with the window shown" >&2
  kill -TERM "$app" && wait "$app" || true
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$data/xvfb.display" 2>"$data/xvfb.log" &
pids+=("$!")
for _ in $(seq 100); do [ -s "$data/xvfb.display" ] && break; sleep 0.1; done
measure_desktop x11 QT_QPA_PLATFORM=xcb DISPLAY=":$(cat "$data/xvfb.display")"

weston --backend=headless-backend.so --socket=obrisk-bench --idle-time=0 >"$data/weston.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/obrisk-bench" ] && break; sleep 0.1; done
measure_desktop wayland QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=obrisk-bench

met() { awk "BEGIN { exit !($1) }" && echo yes || echo NO; }
row() { printf '%-58s  %14s  %16s  %7s  %10s  %4s\n' "$@"; }
all=yes
check() {  # scenario value condition target
  local verdict
  verdict="$(met "$3")"
  [ "$verdict" = yes ] || all=no
  row "$1" "$2" - - "$4" "$verdict"
}
row scenario ours baseline ratio target met
check "obrisk-service idle, 100,000 files: peak Pss, all its processes (MiB)" "$service_pss" "$service_pss <= 16" "<= 16"
if [ -n "$worker" ]; then
  row "  RSS of run, the supervisor (MiB)" "$run_rss" - - - -
  row "  RSS of agent-worker, its confined agent (MiB)" "$worker_rss" - - - -
  row "  pages of both, each counted once (MiB)" "$distinct" - - - -
else
  row "  RSS of run, the agent (MiB)" "$run_rss" - - - -
fi
check "obrisk-service idle: CPU seconds a minute, ${minutes} min" "$service_cpu" "$service_cpu <= 0.1" "<= 0.1"
check "obrisk-service idle: RSS slope, all its processes (MiB per 10 min)" "$service_slope" \
  "$service_slope <= 0.1 && $service_slope >= -5" "<= 0.1"
for name in x11 wayland; do
  label="X11 (Xvfb)"; [ "$name" = x11 ] || label="Wayland (Weston)"
  check "obrisk --background, $label: RSS (MiB)" "${desktop_rss[$name]}" "${desktop_rss[$name]} <= 30" "<= 30"
  graphics="${desktop_graphics[$name]:-none}"
  verdict=yes; [ "$graphics" = none ] || { verdict=NO; all=no; }
  row "obrisk --background, $label: OpenGL, web engine" "$graphics" - - none "$verdict"
  check "first window, $label: request until shown (s)" "${desktop_open[$name]}" "${desktop_open[$name]} < 1" "< 1"
  row "first window, $label: CPU seconds to show it" "${desktop_open_cpu[$name]}" - - - -
done
[ "$all" = yes ]
