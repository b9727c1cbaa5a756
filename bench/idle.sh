#!/usr/bin/env bash
# Idle cost of the agent, online against the development server with a shared
# folder of 100,000 files whose initial scan has finished:
#   obrisk-service run           resident memory and CPU seconds over 60 s
#   obrisk --background          resident memory (offscreen, window hidden) and
#                                whether any QtWebEngine library is mapped
# Prints scenario, ours, baseline, ratio, target, met; exits 1 when a target
# is missed.
#
#   bench/idle.sh [BUILD_DIR]      (default build-release, a Release build)
#
# Runs in a private HOME and XDG folders under BUILD_DIR/bench-data/idle and,
# through scripts/with-keyring, a private D-Bus session with an unlocked
# keyring. The development server listens on the build's
# OBRISK_DEFAULT_SERVER_URL, which must be a free http://127.0.0.1:PORT.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$top/build-release}")"
[ -n "${OBRISK_KEYRING:-}" ] || exec "$top/scripts/with-keyring" "$0" "$build"

window=60      # seconds measured
files=100000   # 100 folders of 1,000 files
data="$build/bench-data/idle"
tree="$data/shared"
service="$build/src/service/obrisk-service"
desktop="$build/src/host/obrisk"
devserver="$build/tools/devserver/obrisk-devserver"
for program in "$service" "$desktop" "$devserver"; do
  [ -x "$program" ] || { echo "idle: $program is not built" >&2; exit 1; }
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
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
unset DISPLAY WAYLAND_DISPLAY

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
cpu_seconds() {  # user + system of a process so far
  awk -v hz="$clock_ticks" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz }' "/proc/$1/stat"
}
rss_mib() {
  awk '/^VmRSS:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status"
}
index_count() {
  curl -sf --max-time 30 "$url/dev/index" | python3 -c 'import json, sys; print(json.load(sys.stdin)["count"])'
}
# Waits until the process has used under 0.05 CPU seconds in each of three
# 2-second intervals in a row: its start-up work (scan, uploads) is done.
settle() {
  local pid="$1" quiet=0 before after
  before="$(cpu_seconds "$pid")"
  for _ in $(seq 150); do
    sleep 2
    kill -0 "$pid" 2>/dev/null || { echo "idle: the program ended" >&2; return 1; }
    after="$(cpu_seconds "$pid")"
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
settle "$agent"
echo "idle: measuring obrisk-service for $window s ..." >&2
cpu_before="$(cpu_seconds "$agent")"
rss_peak=0
for _ in $(seq "$window"); do
  sleep 1
  rss="$(rss_mib "$agent")"
  awk "BEGIN { exit !($rss > $rss_peak) }" && rss_peak="$rss"
done
service_cpu="$(awk "BEGIN { printf \"%.2f\", $(cpu_seconds "$agent") - $cpu_before }")"
service_rss="$rss_peak"
kill -TERM "$agent" && wait "$agent" || true

# The desktop program, hidden, with the same pairing and folder.
"$desktop" --background >"$data/desktop.log" 2>&1 &
app="$!"
pids+=("$app")
echo "idle: waiting for obrisk --background to settle ..." >&2
settle "$app"
sleep 5
desktop_rss="$(rss_mib "$app")"
webengine="no"
grep -q 'libQt6WebEngine' "/proc/$app/maps" && webengine="yes"

met() { awk "BEGIN { exit !($1) }" && echo yes || echo NO; }
service_rss_met="$(met "$service_rss < 30")"
service_cpu_met="$(met "$service_cpu < 0.3")"
desktop_rss_met="$(met "$desktop_rss < 120")"
webengine_met=yes ; [ "$webengine" = no ] || webengine_met=NO

printf '%-52s %14s %16s %7s %10s %4s\n' scenario ours baseline ratio target met
printf '%-52s %14s %16s %7s %10s %4s\n' \
  "obrisk-service idle, 100,000 files: peak RSS (MiB)" "$service_rss" - - "< 30" "$service_rss_met" \
  "obrisk-service idle: CPU seconds in ${window} s" "$service_cpu" - - "< 0.3" "$service_cpu_met" \
  "obrisk --background, offscreen: RSS (MiB)" "$desktop_rss" - - "< 120" "$desktop_rss_met" \
  "obrisk --background: QtWebEngine mapped" "$webengine" - - "no" "$webengine_met"
[ "$service_rss_met$service_cpu_met$desktop_rss_met$webengine_met" = yesyesyesyes ]
