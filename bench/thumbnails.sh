#!/usr/bin/env bash
# Thumbnails: makeThumbnail at 256 px over 24 camera-size JPEGs (6000x4000,
# about 8 MB, each with a 160x120 Exif preview), four at a time, against
# `vipsthumbnail --size 256` over the same files, four processes at once,
# and against the first round's thumbnail code (commit e5534fb, built from
# the repository's history into BUILD_DIR/bench-reference), which this code
# must not fall more than 10 % behind. vipsthumbnail's speed relative to ours
# has moved by a third between sessions on this machine with our code
# unchanged, so the ratio to it is shown but no longer judged.
#
# Ours runs as the agent does, through the desktop's thumbnail cache: the
# first pass starts from an empty cache and writes an entry per photo; a
# second pass over the same photos reads those entries and must take at most
# 5 % of the first. The floor is `djpeg -scale 1/8` (decoding at an eighth of
# the size, the least a thumbnail of these files needs) four processes at
# once, shown against our first pass without a target.
# Prints scenario, ours, baseline, ratio, target, met; exits 1 when a target
# is missed.
#
#   bench/thumbnails.sh [BUILD_DIR]     (default build-release, built Release)
#
# Needs the packages in bench/packages.txt. The photos are made once, into
# BUILD_DIR/bench-data/thumbnails.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build-release}"
photos=24
size=256
runs=3

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBRISK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_thumbnails -j2 >/dev/null
bench="$build/bench/bench_thumbnails"
data="$build/bench-data/thumbnails"
reference=e5534fb
reference_dir="$build/bench-reference"
reference_bench="$reference_dir/build/bench/bench_thumbnails"
if [ ! -x "$reference_bench" ]; then
  echo "building the thumbnail code of $reference in $reference_dir ..." >&2
  rm -rf "$reference_dir" && mkdir -p "$reference_dir/source"
  git -C "$top" archive "$reference" | tar -x -C "$reference_dir/source"
  cmake -S "$reference_dir/source" -B "$reference_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DOBRISK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$reference_dir/build" --target bench_thumbnails -j2 >/dev/null
fi

make_photos() {
  local work="$data/work"
  rm -rf "$data" && mkdir -p "$work"
  # A colour gradient under fine noise: compresses like a camera's photo.
  vips xyz "$work/xy.v" 6000 4000
  vips linear "$work/xy.v" "$work/gradient.v" "0.0425 0.06375" "0 0"
  vips bandjoin_const "$work/gradient.v" "$work/rgb.v" 128
  vips gaussnoise "$work/noise.v" 6000 4000 --sigma 9 --mean 0
  vips add "$work/rgb.v" "$work/noise.v" "$work/sum.v"
  vips cast "$work/sum.v" "$work/base.v" uchar
  for i in $(seq -w 1 "$photos"); do
    vips linear "$work/base.v" "$work/main.jpg[Q=90]" 1 "$i" --uchar
    vipsthumbnail "$work/main.jpg" --size 160x120 -o "$work/preview.jpg[Q=85,strip]"
    "$bench" add-preview "$work/main.jpg" "$work/preview.jpg" "$data/photo-$i.jpg"
  done
  rm -rf "$work"
}

if [ "$(find "$data" -name 'photo-*.jpg' 2>/dev/null | wc -l)" -ne "$photos" ]; then
  echo "making $photos photos in $data ..." >&2
  make_photos
fi
mapfile -t files < <(find "$data" -name 'photo-*.jpg' | sort)
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# Runs a command and sets `wall` and `cpu` (user + system, its children
# included) to its seconds.
timed() {
  local TIMEFORMAT="%R %U %S" real user sys
  { time "$@" 2>&3 >/dev/null; } 3>&2 2>"$out/time"
  read -r real user sys <"$out/time"
  wall="$real"
  cpu="$(awk "BEGIN { printf \"%.3f\", $user + $sys }")"
}

# Four processes at once, each given a quarter of the files, so that each
# pays the library's start-up once.
baseline_once() {
  rm -f "$out"/*.jpg
  printf '%s\n' "${files[@]}" | xargs -P4 -n "$(( photos / 4 ))" vipsthumbnail --size "$size" -o "$out/%s.jpg"
  [ "$(find "$out" -name '*.jpg' | wc -l)" -eq "$photos" ] || { echo "vipsthumbnail missed files" >&2; exit 1; }
}

# Decodes every photo at an eighth of its size, four processes at once.
floor_once() {
  printf '%s\n' "${files[@]}" | xargs -P4 -n1 djpeg -scale 1/8 -outfile /dev/null
}

# Runs a build's bench_thumbnails over the photos (with "--cache FOLDER"
# after the program: through that thumbnail cache); its peak RSS goes to $out/rss.
thumbnails_once() {
  local program="$1" report
  shift
  report="$("$program" run "$@" "$size" "${files[@]}")"
  [[ "$report" == *"made=$photos" ]] || { echo "$program: $report" >&2; exit 1; }
  sed 's/.*peak_rss_kib=\([0-9]*\).*/\1/' <<<"$report" >"$out/rss"
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

# Our first pass, from an empty thumbnail cache, which it fills.
first_once() {
  rm -rf "$out/cache"
  thumbnails_once "$bench" --cache "$out/cache"
}

# One round each to warm the page cache, then alternate.
baseline_once
floor_once
thumbnails_once "$reference_bench"
first_once
ours_wall=() ; ours_cpu=() ; base_wall=() ; base_cpu=() ; ref_wall=() ; second_wall=() ; floor_wall=() ; peak=0
for _ in $(seq "$runs"); do
  timed first_once
  ours_wall+=("$wall") ; ours_cpu+=("$cpu")
  rss="$(cat "$out/rss")"
  (( rss > peak )) && peak="$rss"
  [ "$(find "$out/cache" -name '*.png' | wc -l)" -eq "$photos" ] || { echo "the first pass left no cache entries" >&2; exit 1; }
  timed thumbnails_once "$bench" --cache "$out/cache"
  second_wall+=("$wall")
  timed baseline_once
  base_wall+=("$wall") ; base_cpu+=("$cpu")
  timed floor_once
  floor_wall+=("$wall")
  timed thumbnails_once "$reference_bench"
  ref_wall+=("$wall")
done
ours="$(median "${ours_wall[@]}")" ; baseline="$(median "${base_wall[@]}")" ; earlier="$(median "${ref_wall[@]}")"
ours_c="$(median "${ours_cpu[@]}")" ; baseline_c="$(median "${base_cpu[@]}")"
second="$(median "${second_wall[@]}")" ; floor="$(median "${floor_wall[@]}")"
ratio_second="$(awk "BEGIN { printf \"%.3f\", $second / $ours }")"
ratio_floor="$(awk "BEGIN { printf \"%.2f\", $ours / $floor }")"
ratio="$(awk "BEGIN { printf \"%.2f\", $ours / $baseline }")"
ratio_c="$(awk "BEGIN { printf \"%.2f\", $ours_c / $baseline_c }")"
ratio_ref="$(awk "BEGIN { printf \"%.2f\", $ours / $earlier }")"
peak_mib="$(( peak / 1024 ))"

time_met=NO ; awk "BEGIN { exit !($ratio_ref <= 1.10) }" && time_met=yes
rss_met=NO ; (( peak_mib < 256 )) && rss_met=yes
second_met=NO ; awk "BEGIN { exit !($ratio_second <= 0.05) }" && second_met=yes

printf '%-48s %10s %10s %7s %10s %4s\n' scenario ours baseline ratio target met
printf '%-48s %9.2fs %9.2fs %7.2f %10s %4s\n' \
  "thumbnails: $photos x 6000x4000 JPEG, ${size}px, 4 at once" "$ours" "$baseline" "$ratio" "-" "-"
printf '%-48s %9.2fs %9.2fs %7.2f %10s %4s\n' \
  "thumbnails: the same, CPU time (user + system)" "$ours_c" "$baseline_c" "$ratio_c" "-" "-"
printf '%-48s %9.2fs %9.2fs %7.2f %10s %4s\n' \
  "thumbnails: the same, against the code of $reference" "$ours" "$earlier" "$ratio_ref" "<= 1.10x" "$time_met"
printf '%-48s %9.2fs %9.2fs %7.3f %10s %4s\n' \
  "thumbnails: second pass, same $photos photos" "$second" "$ours" "$ratio_second" "<= 0.05x" "$second_met"
printf '%-48s %9.2fs %9.2fs %7.2f %10s %4s\n' \
  "thumbnails: first pass vs djpeg -scale 1/8, x4" "$ours" "$floor" "$ratio_floor" "-" "-"
printf '%-48s %7dMiB %10s %7s %10s %4s\n' \
  "thumbnails: peak RSS" "$peak_mib" "-" "-" "< 256MiB" "$rss_met"
[ "$time_met" = yes ] && [ "$rss_met" = yes ] && [ "$second_met" = yes ]
