#!/usr/bin/env bash
# What the library's process starts cost, this build against an earlier
# one (its build folder and source folder, for the same measures there):
#   - a host program's run through nRunProgram (/bin/true): best and median
#     of RUNS runs, in microseconds (spawn_cost), and the same with every
#     process of it on one processor (taskset), the run's work without the
#     moves between processors of a loaded machine;
#   - the helper's start (cbf_child_bench --start): best and median, ms;
#   - the conversion by pomrix2jpeg of 40 copies of a native frame, of its
#     .Z (zcat), of the .Z named .gz (gunzip) and of a CBF frame (the
#     helper, when the outside fixtures are there): ms a frame, best of
#     RUNS/10 runs (at least 3), the .Z and .gz less the native frame's.
# Target: no measure of this build above the earlier one's (beyond the
# noise of a shared machine: the best of many runs is compared).
#
# usage: bench/spawn_bench.sh [build-dir] [earlier-build-dir] [earlier-source-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
earlier="${2:-/work/base/build}"
earlier_src="${3:-/work/base}"
runs="${4:-200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The earlier build's run cost, from this program built against it.
earlier_cost=""
if [ -f "$earlier/libpomrix.a" ] && [ -d "$earlier_src/core" ]; then
  includes=()
  for d in core numeric image converter geometry formats crystal integration; do includes+=(-I"$earlier_src/$d"); done
  if g++ -std=c++17 -O2 "${includes[@]}" bench/spawn_cost.cpp "$earlier/libpomrix.a" \
    -ljpeg /usr/lib/x86_64-linux-gnu/libcbf.a -ldeflate -lbz2 -lpthread -lm -o "$work/spawn_cost_earlier" 2>/dev/null; then
    earlier_cost="$work/spawn_cost_earlier"
  fi
fi

frames="$work/frames"
mkdir -p "$frames" "$work/out"
cp examples/sample.img "$work/frame.img"
compress -c "$work/frame.img" >"$work/frame.img.Z"
cbf="$PWD/../shared/fixtures/cbf_192.cbf"
kinds=(img Z gz)
[ -f "$cbf" ] && kinds+=(cbf)
for i in $(seq -w 1 40); do
  cp "$work/frame.img" "$frames/img_$i.img"
  cp "$work/frame.img.Z" "$frames/Z_$i.img.Z"
  cp "$work/frame.img.Z" "$frames/gz_$i.img.gz"
  [ -f "$cbf" ] && cp "$cbf" "$frames/cbf_$i.cbf"
done

# ms a frame of one kind by one converter, one run.
convert_ms() {
  local converter="$1" kind="$2" t0 t1
  rm -f "$work/out"/*
  t0=$(date +%s%N)
  (cd "$work" && env -u POMRIX_LIBEXECDIR "$converter" -d "$work/out" "$frames/${kind}_"* >/dev/null 2>&1)
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 / 40 }'
}
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

# The work of a run alone, without the moves between processors that a
# shared machine's load brings: every process of it on one processor.
pin=""
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
  pin="taskset -c $(($(nproc) - 1))"
fi

# The two builds take turns, so that both see the same load of the
# machine; each figure is the least of its turns.
rounds=$((runs / 20 < 5 ? 5 : runs / 20))
declare -A best
for _ in $(seq "$rounds"); do
  for who in this earlier; do
    if [ "$who" = this ]; then dir="$build" cost="$build/bench/spawn_cost"; else dir="$earlier" cost="$earlier_cost"; fi
    if [ -n "$cost" ]; then
      read -r b m < <("$cost" 20 /bin/true)
      best[run_b_$who]=$(least "$b" "${best[run_b_$who]:-}")
      best[run_m_$who]=$(least "$m" "${best[run_m_$who]:-}")
      if [ -n "$pin" ]; then
        read -r b m < <($pin "$cost" 20 /bin/true)
        best[pin_b_$who]=$(least "$b" "${best[pin_b_$who]:-}")
        best[pin_m_$who]=$(least "$m" "${best[pin_m_$who]:-}")
      fi
    fi
    if [ -x "$dir/bench/cbf_child_bench" ]; then
      read -r b m < <("$dir/bench/cbf_child_bench" --start 10)
      best[helper_b_$who]=$(least "$b" "${best[helper_b_$who]:-}")
      best[helper_m_$who]=$(least "$m" "${best[helper_m_$who]:-}")
    fi
    for k in "${kinds[@]}"; do
      best[conv_${k}_$who]=$(least "$(convert_ms "$dir/pomrix2jpeg" "$k")" "${best[conv_${k}_$who]:-}")
    done
  done
done
row() { printf '%-34s %12s %12s\n' "$1" "${best[${2}_this]:--}" "${best[${2}_earlier]:--}"; }
printf '%-34s %12s %12s\n' "least of $rounds turns" this earlier
row "run of /bin/true, best us" run_b
row "run of /bin/true, median us" run_m
[ -n "$pin" ] && row "same on one processor, best us" pin_b
[ -n "$pin" ] && row "same on one processor, median us" pin_m
row "helper start, best ms" helper_b
row "helper start, median ms" helper_m
for k in "${kinds[@]}"; do row "convert .$k, ms a frame" "conv_$k"; done
