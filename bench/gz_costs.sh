#!/usr/bin/env bash
# What the gzip decoding costs a conversion: 1024 x 1024 frames of three
# formats (ADSC, mar345, MAR CCD), each gzip -6, converted by this build's
# pomrix2jpeg and by any other converters given (older builds, say):
# instructions counted by callgrind (repeatable, whatever else runs on the
# machine), and wall time, the best and the median of the runs, on one core
# (taskset -c CPU, as batches over many frames run, one process a core) and
# on all. The plain frames' conversions are given for reference, and every
# JPEG must be byte for byte the plain frame's.
#
# The pixels are those of the real MAR CCD frame among the outside fixtures
# (somedata_0001.mccd.bz2) when they are there, else a synthetic frame's
# (and no MAR CCD row).
#
# usage: bench/gz_costs.sh [build-dir] [runs] [other-pomrix2jpeg...]
#   CPU: the core of the one-core runs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
runs="${2:-7}"
shift 2 || shift $# || true
others=("$@")
cpu="${CPU:-2}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF \
  -DPOMRIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target pomrix2jpeg gz_frames measure >/dev/null
measure="$(realpath "$build/bench/measure")"
converters=("$(realpath "$build/pomrix2jpeg")")
for o in "${others[@]}"; do converters+=("$(realpath "$o")"); done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"
frames=(adsc_1024.img mar345_1024.mar2300)
fixture="../shared/fixtures/somedata_0001.mccd.bz2"
if [ -f "$fixture" ]; then
  bunzip2 -c "$fixture" >"$work/mccd_1024.mccd"
  "$build/bench/gz_frames" "$work" "$work/mccd_1024.mccd"
  frames+=(mccd_1024.mccd)
else
  "$build/bench/gz_frames" "$work"
fi
for f in "${frames[@]}"; do gzip -6 -c "$work/$f" >"$work/$f.gz"; done

# instructions PROGRAM FILE: what callgrind counts for the conversion.
instructions() {
  command -v valgrind >/dev/null || { echo -; return; }
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" -d "$work/out" "$2" 2>&1 |
    awk '/Collected :/ { print $NF }'
}
# once PROGRAM FILE [PREFIX...]: the wall time (ms) of one conversion.
once() {
  local program="$1" file="$2" w
  shift 2
  read -r _ w _ _ _ _ < <("$@" "$measure" "$program" -d "$work/out" "$file")
  echo "$w"
}
# best_median TIMES...: the best and the median.
best_median() {
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { printf "%s %s\n", a[1], a[int((NR + 1) / 2)] }'
}
jpeg_of() {
  rm -f "$work/out/"*
  "$1" -d "$work/out" "$2" >/dev/null 2>&1 || true
  md5sum "$work/out/"*.jpg 2>/dev/null | cut -d' ' -f1
}

printf '%-24s %-3s %13s %10s %10s %10s %10s %s\n' file by instructions 1core_best 1core_med \
  all_best all_med jpeg
for f in "${frames[@]}"; do
  j_plain="$(jpeg_of "${converters[0]}" "$work/$f")"
  for file in "$f" "$f.gz"; do
    cat "$work/$file" >/dev/null
    # The converters' runs in turn, so that what else the machine does
    # falls on each alike.
    declare -A one=() all=()
    for ((r = 0; r < runs; r++)); do
      for c in "${!converters[@]}"; do
        one[$c]+=" $(once "${converters[$c]}" "$work/$file" taskset -c "$cpu")"
        all[$c]+=" $(once "${converters[$c]}" "$work/$file")"
      done
    done
    for c in "${!converters[@]}"; do
      program="${converters[$c]}"
      read -r b1 m1 < <(best_median ${one[$c]})
      read -r ba ma < <(best_median ${all[$c]})
      verdict=same
      [ "$(jpeg_of "$program" "$work/$file")" = "$j_plain" ] || verdict=DIFFERS
      printf '%-24s %-3s %13s %10s %10s %10s %10s %s\n' "$file" "$c" \
        "$(instructions "$program" "$work/$file")" "$b1" "$m1" "$ba" "$ma" "$verdict"
    done
    unset one all
  done
done
echo "by: 0 = $build/pomrix2jpeg$(for c in "${!others[@]}"; do printf ', %d = %s' $((c + 1)) "${others[$c]}"; done)"
