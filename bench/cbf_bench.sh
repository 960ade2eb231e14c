#!/usr/bin/env bash
# CBF conversion benchmark of pomrix2jpeg.
#
# Compares, in one run, the default conversion of byte-offset CBF frames
# with the default conversion of the same pixels written in the native
# format by the library's own writer:
#   - a 2463 x 2527 frame: a synthetic frame of make_frame written as CBF
#     with CBFlib (byte offset, signed 32-bit, Content-MD5), against the
#     native file the CBF reads back as (32-bit) and against make_frame's
#     own 16-bit native frame;
#   - the real 4148 x 4362 frame of the shared fixtures (decompressed
#     first), against the native file it reads back as.
# Runs of the two files alternate and each time is the best of the runs,
# with the files in the page cache.  Prints the times, their ratio and the
# peak memory next to the decoded pixels plus 20 MB.
# Then the same 2463 x 2527 counts in every compression CBFlib writes,
# each against the byte-offset frame; then the header read and the
# conversion of that frame with a 6 KB imgCIF text before its array against
# the frame without it; last, what CBFlib's parse in the helper process
# (pomrix_cbfparse) costs: its start, a frame's read against the read with
# the parse in the process, a program holding 800 MB that writes it again
# after a read, and a batch of 20 frames against the build before the
# helper (the parse in a forked child), when that build is given.
#
# Targets: each CBF conversion within 1.5 times its native one; peak memory
# no more than the decoded pixels plus 20 MB; each compression's conversion
# within 2 times the byte-offset frame's; the header read of the long text
# costing less than 1% of the frame's conversion more than the mini-CBF
# one's, its conversion within 1.05 times the mini-CBF one's; the helper's
# start at most 5 ms once per run; a frame at most 1% of its conversion
# slower with the parse in the helper than in the process; the program of
# 800 MB writing it again after a read within 1.10 times its time before;
# the batch of 20 frames within 1.02 times the earlier build's.
#
# usage: bench/cbf_bench.sh [build-dir] [runs] [earlier-pomrix2jpeg]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
runs="${2:-15}"
earlier="${3:-/work/before/build/pomrix2jpeg}"
fixture="../shared/fixtures/dlsnxs2cbf_therm_0001.cbf.gz"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF \
  -DPOMRIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target pomrix2jpeg pomrix_cbfparse make_frame cbf_frames measure >/dev/null

converter="$build/pomrix2jpeg"
measure="$build/bench/measure"
frames="$build/bench/cbf_frames"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"

"$build/bench/make_frame" 2463 2527 "$work/p6m_16bit.img" 1 >/dev/null
"$frames" tocbf "$work/p6m_16bit.img" "$work/p6m.cbf" >/dev/null
"$frames" tonative "$work/p6m.cbf" "$work/p6m_32bit.img" >/dev/null
pairs=("p6m.cbf p6m_32bit.img 6224001" "p6m.cbf p6m_16bit.img 6224001")
if [ -f "$fixture" ]; then
  gzip -dc "$fixture" >"$work/therm.cbf"
  "$frames" tonative "$work/therm.cbf" "$work/therm_32bit.img" >/dev/null
  pairs+=("therm.cbf therm_32bit.img 18093576")
fi

# best_pair A B: the best wall times (ms) of A and of B over alternating
# runs, and the largest peak memory (kB) of A.
best_pair() {
  local ba="" bb="" peak=0 w p
  for ((i = 0; i < runs; i++)); do
    read -r _ w _ p _ _ < <("$measure" "$converter" -d "$work/out" "$1")
    if [ -z "$ba" ] || awk -v a="$w" -v b="$ba" 'BEGIN { exit !(a < b) }'; then ba="$w"; fi
    if [ "$p" -gt "$peak" ]; then peak="$p"; fi
    read -r _ w _ _ _ _ < <("$measure" "$converter" -d "$work/out" "$2")
    if [ -z "$bb" ] || awk -v a="$w" -v b="$bb" 'BEGIN { exit !(a < b) }'; then bb="$w"; fi
  done
  echo "$ba $bb $peak"
}

printf '%-10s %-15s %9s %9s %6s %8s %9s %s\n' cbf native cbf_ms native_ms ratio peak_MB limit_MB verdict
for pair in "${pairs[@]}"; do
  read -r cbf native pixels <<<"$pair"
  cat "$work/$cbf" "$work/$native" >/dev/null
  read -r t_cbf t_native peak_kb < <(best_pair "$work/$cbf" "$work/$native")
  ratio="$(awk -v a="$t_cbf" -v b="$t_native" 'BEGIN { printf "%.2f", a / b }')"
  peak_mb="$(awk -v p="$peak_kb" 'BEGIN { printf "%.1f", p / 1024 }')"
  limit_mb="$(awk -v n="$pixels" 'BEGIN { printf "%.1f", (n * 4 + 20 * 1048576) / 1048576 }')"
  verdict="met"
  if ! awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }'; then verdict="ratio missed"; fi
  if ! awk -v p="$peak_mb" -v l="$limit_mb" 'BEGIN { exit !(p <= l) }'; then verdict="$verdict, memory missed"; fi
  printf '%-10s %-15s %9s %9s %6s %8s %9s %s\n' "$cbf" "$native" "$t_cbf" "$t_native" "$ratio" \
    "$peak_mb" "$limit_mb" "$verdict"
done

# Every compression against byte offset, the same counts.
printf '\n%-22s %-10s %9s %9s %6s %8s %s\n' cbf against cbf_ms bo_ms ratio peak_MB verdict
for compression in none canonical packed packed_v2 nibble_offset; do
  "$frames" tocbf "$work/p6m_16bit.img" "$work/p6m_$compression.cbf" "$compression" >/dev/null
  cat "$work/p6m_$compression.cbf" "$work/p6m.cbf" >/dev/null
  read -r t_cbf t_bo peak_kb < <(best_pair "$work/p6m_$compression.cbf" "$work/p6m.cbf")
  ratio="$(awk -v a="$t_cbf" -v b="$t_bo" 'BEGIN { printf "%.2f", a / b }')"
  peak_mb="$(awk -v p="$peak_kb" 'BEGIN { printf "%.1f", p / 1024 }')"
  verdict="met"
  if ! awk -v r="$ratio" 'BEGIN { exit !(r <= 2.0) }'; then verdict="ratio missed"; fi
  printf '%-22s %-10s %9s %9s %6s %8s %s\n' "p6m_$compression.cbf" p6m.cbf "$t_cbf" "$t_bo" "$ratio" \
    "$peak_mb" "$verdict"
done

# The header read of the 2463 x 2527 frame with an imgCIF text of 6 KB
# between its detector header and its array (so that its MIME header, with
# the dimensions, starts past the first 2048 bytes, as beamlines write it)
# against that of the mini-CBF frame: each the best of the runs of
# "cbf_frames headerread" (itself the best mean of batches of 50 reads),
# then the conversions of the two.  Target: the extra time of the header
# read below 1% of the frame's conversion, and the conversion within 1.05
# times the mini-CBF one's.
"$frames" imgcif "$work/p6m.cbf" "$work/p6m_imgcif.cbf" 6000 >/dev/null
best_header() {
  local best="" t
  for ((i = 0; i < runs; i++)); do
    t="$("$frames" headerread "$1" 1000 2>&1 >/dev/null)"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
  done
  echo "$best"
}
cat "$work/p6m_imgcif.cbf" "$work/p6m.cbf" >/dev/null
h_long="$(best_header "$work/p6m_imgcif.cbf")"
h_mini="$(best_header "$work/p6m.cbf")"
read -r t_long t_mini _ < <(best_pair "$work/p6m_imgcif.cbf" "$work/p6m.cbf")
printf '\n%-16s %-9s %10s %10s %6s %9s %9s %6s %9s %s\n' cbf against header_us mini_us ratio \
  cbf_ms mini_ms ratio extra_% verdict
h_ratio="$(awk -v a="$h_long" -v b="$h_mini" 'BEGIN { printf "%.2f", a / b }')"
c_ratio="$(awk -v a="$t_long" -v b="$t_mini" 'BEGIN { printf "%.2f", a / b }')"
extra="$(awk -v a="$h_long" -v b="$h_mini" -v t="$t_mini" 'BEGIN { printf "%.3f", (a - b) / 10 / t }')"
verdict="met"
if ! awk -v e="$extra" -v r="$c_ratio" 'BEGIN { exit !(e < 1 && r <= 1.05) }'; then verdict="missed"; fi
printf '%-16s %-9s %10s %10s %6s %9s %9s %6s %9s %s\n' p6m_imgcif.cbf p6m.cbf "$h_long" "$h_mini" \
  "$h_ratio" "$t_long" "$t_mini" "$c_ratio" "$extra" "$verdict"

# What the parse's helper process costs.  The helper's start, alone
# (cbf_child_bench --start: the best and the median of 50 starts); target
# at most 5 ms, paid once per run.
cmake --build "$build" -j 3 --target cbf_child_bench >/dev/null
read -r t_start t_start_median < <("$build/bench/cbf_child_bench" --start 50)
verdict="met"
if ! awk -v t="$t_start" 'BEGIN { exit !(t <= 5) }'; then verdict="missed"; fi
printf '\n%-12s %10s %10s %s\n' helper start_ms median_ms verdict
printf '%-12s %10s %10s %s\n' start "$t_start" "$t_start_median" "$verdict"

# A frame's read with the parse in the helper against the same read with the
# parse in the process (bench/cbf_child_bench: "helper_ms", "inproc_ms", the
# best of alternating reads of one process, the helper started before), as
# a share of the frame's whole default conversion; and the first read of a
# new process, which starts the helper ("once_ms").  Target: a frame's
# share at most 1%.
printf '\n%-10s %11s %11s %9s %11s %7s %8s %s\n' cbf helper_ms inproc_ms diff_ms convert_ms share \
  once_ms verdict
for cbf in p6m.cbf therm.cbf; do
  [ -f "$work/$cbf" ] || continue
  # (Twice the runs: the difference is a fraction of a millisecond.)
  read -r t_helper t_here t_diff _ _ t_once < <("$build/bench/cbf_child_bench" "$work/$cbf" "$((2 * runs))")
  t_convert=""
  for ((i = 0; i < runs; i++)); do
    read -r _ w _ _ _ _ < <("$measure" "$converter" -d "$work/out" "$work/$cbf")
    if [ -z "$t_convert" ] || awk -v a="$w" -v b="$t_convert" 'BEGIN { exit !(a < b) }'; then t_convert="$w"; fi
  done
  share="$(awk -v d="$t_diff" -v c="$t_convert" 'BEGIN { printf "%.1f%%", 100 * d / c }')"
  verdict="met"
  if ! awk -v d="$t_diff" -v c="$t_convert" 'BEGIN { exit !(d <= 0.01 * c) }'; then verdict="missed"; fi
  printf '%-10s %11s %11s %9s %11s %7s %8s %s\n' "$cbf" "$t_helper" "$t_here" "$t_diff" "$t_convert" \
    "$share" "$t_once" "$verdict"
done

# A program holding 800 MB of its own: the time it takes to write it all
# again, before and after a CBF read (each in a new process, the best of 5),
# with the parse in the helper and, for comparison, in the process.
# Target: after within 1.10 times before, with the helper.
printf '\n%-10s %10s %10s %6s %s\n' parse before_ms after_ms ratio verdict
{
  read -r b_helper a_helper r_helper
  read -r b_here a_here r_here
} < <("$build/bench/cbf_child_bench" --host 800 "$work/p6m.cbf" 5)
verdict="met"
if ! awk -v r="$r_helper" 'BEGIN { exit !(r <= 1.10) }'; then verdict="missed"; fi
printf '%-10s %10s %10s %6s %s\n' helper "$b_helper" "$a_helper" "$r_helper" "$verdict"
printf '%-10s %10s %10s %6s\n' in-process "$b_here" "$a_here" "$r_here"

# A batch of 20 frames (2463 x 2527) in one run of the converter, against
# the same batch with the earlier build: runs alternate, each time the best.
# Target: within 1.02 times the earlier build's.
if [ -x "$earlier" ]; then
  batch=()
  for ((n = 1; n <= 20; n++)); do
    name="$work/batch_$(printf '%04d' "$n").cbf"
    ln -f "$work/p6m.cbf" "$name"
    batch+=("$name")
  done
  batch_ms() {
    local w
    read -r _ w _ _ _ _ < <("$measure" "$1" -d "$work/out" "${batch[@]}")
    echo "$w"
  }
  t_now="" t_then=""
  for ((i = 0; i < runs; i++)); do
    w="$(batch_ms "$converter")"
    if [ -z "$t_now" ] || awk -v a="$w" -v b="$t_now" 'BEGIN { exit !(a < b) }'; then t_now="$w"; fi
    w="$(batch_ms "$earlier")"
    if [ -z "$t_then" ] || awk -v a="$w" -v b="$t_then" 'BEGIN { exit !(a < b) }'; then t_then="$w"; fi
  done
  ratio="$(awk -v a="$t_now" -v b="$t_then" 'BEGIN { printf "%.3f", a / b }')"
  verdict="met"
  if ! awk -v r="$ratio" 'BEGIN { exit !(r <= 1.02) }'; then verdict="missed"; fi
  printf '\n%-14s %10s %10s %6s %s\n' batch now_ms earlier_ms ratio verdict
  printf '%-14s %10s %10s %6s %s\n' "20 x p6m.cbf" "$t_now" "$t_then" "$ratio" "$verdict"
fi
