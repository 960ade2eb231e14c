#!/usr/bin/env bash
# Conversion benchmark of pomrix2jpeg.
#
# Writes realistic frames with the library (3072 x 3072 unsigned 16-bit
# native, its gzip copy, and a 4000 x 4000 one), converts each with the
# default options and with "-s 0 0", and prints per frame and options the
# wall time, the time of each stage (read, statistics, resampling, grey
# mapping, JPEG) and the peak memory, next to the time of
# "cat FILE > /dev/null" for the same file.  Every time is the best of
# several runs, with the file in the page cache.
#
# Targets for the default conversion of the 3072 x 3072 frame: wall time
# within 5 times the cat time, peak memory under 1.5 times the frame's
# pixel bytes plus 20 MB.
#
# usage: bench/convert_bench.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
runs="${2:-5}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF \
  -DPOMRIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target pomrix2jpeg make_frame convert_stages measure >/dev/null

converter="$build/pomrix2jpeg"
stages="$build/bench/convert_stages"
measure="$build/bench/measure"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/gz" "$work/out"

"$build/bench/make_frame" 3072 3072 "$work/frame3072.img" 1 >/dev/null
gzip -c "$work/frame3072.img" >"$work/gz/frame3072.img.gz"
"$build/bench/make_frame" 4000 4000 "$work/frame4000.img" 2 >/dev/null

# best_of COMMAND...: the smallest wall time (ms) and the largest peak
# memory (kB) over the runs.
best_of() {
  local best="" peak=0 w p
  for ((i = 0; i < runs; i++)); do
    read -r _ w _ p _ _ < <("$measure" "$@")
    if [ -z "$best" ] || awk -v a="$w" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$w"; fi
    if [ "$p" -gt "$peak" ]; then peak="$p"; fi
  done
  echo "$best $peak"
}

# stage_times OPTIONS... FILE: the stage times of the fastest run.
stage_times() {
  local line best="" total bestline=""
  for ((i = 0; i < runs; i++)); do
    line="$("$stages" "$@" 2>&1 >/dev/null | tail -n 1)"
    total="$(echo "$line" | awk '{ print $2 + $4 + $6 + $8 + $10 }')"
    if [ -z "$best" ] || awk -v a="$total" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best="$total"
      bestline="$line"
    fi
  done
  echo "$bestline"
}

printf '%-20s %-7s %8s %8s %6s %8s %8s %8s %8s %8s %9s %9s\n' \
  frame options cat_ms wall_ms ratio read resample stats grey jpeg peak_MB limit_MB
verdicts=()
for file in "$work/frame3072.img" "$work/gz/frame3072.img.gz" "$work/frame4000.img"; do
  cat "$file" >/dev/null  # into the page cache
  read -r cat_ms _ < <(best_of cat "$file")
  size=3072
  case "$file" in *4000*) size=4000 ;; esac
  limit_mb="$(awk -v n="$size" 'BEGIN { printf "%.1f", (1.5 * n * n * 2 + 20 * 1048576) / 1048576 }')"
  for opts in "default" "-s 0 0"; do
    args=(-d "$work/out")
    if [ "$opts" != "default" ]; then read -ra extra <<<"$opts"; args+=("${extra[@]}"); fi
    read -r wall_ms peak_kb < <(best_of "$converter" "${args[@]}" "$file")
    st="$(stage_times "${args[@]}" "$file")"
    read -r _ t_read _ t_res _ t_stat _ t_grey _ t_jpeg _ <<<"$st"
    ratio="$(awk -v w="$wall_ms" -v c="$cat_ms" 'BEGIN { printf "%.1f", (c > 0 ? w / c : 0) }')"
    peak_mb="$(awk -v p="$peak_kb" 'BEGIN { printf "%.1f", p / 1024 }')"
    printf '%-20s %-7s %8s %8s %6s %8s %8s %8s %8s %8s %9s %9s\n' \
      "$(basename "$file")" "$opts" "$cat_ms" "$wall_ms" "$ratio" "$t_read" "$t_res" "$t_stat" \
      "$t_grey" "$t_jpeg" "$peak_mb" "$limit_mb"
    if [ "$file" = "$work/frame3072.img" ] && [ "$opts" = "default" ]; then
      if awk -v r="$ratio" 'BEGIN { exit !(r <= 5) }'; then v=met; else v=missed; fi
      verdicts+=("wall time within 5 x cat ($ratio x): $v")
      if awk -v p="$peak_mb" -v l="$limit_mb" 'BEGIN { exit !(p < l) }'; then v=met; else v=missed; fi
      verdicts+=("peak memory under $limit_mb MB ($peak_mb MB): $v")
    fi
  done
done
echo
echo "Targets, default conversion of frame3072.img:"
for v in "${verdicts[@]}"; do echo "  $v"; done
