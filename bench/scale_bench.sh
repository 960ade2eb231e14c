#!/usr/bin/env bash
# Scaling benchmark: how the cost of a read grows with what a hostile file
# holds.
#
# Each input shape is generated at two sizes a factor of 10 apart and read
# (converted by pomrix2jpeg, or read by bench/scale_shapes where no
# conversion reaches the code); the best wall time of the runs at each size
# and their ratio are printed.  A ratio near 10 is linear, near 100
# quadratic, near 1 bounded.  The shapes:
#   - CBF frames with many tags, categories, data blocks, save frames, loop
#     rows, loop columns, text fields, values, comments or invalid bytes
#     after (or before) their binary section (bench/cbf_text_shapes.sh);
#   - Bruker/Siemens headers of one record name repeated, and of distinct
#     names;
#   - a native image whose SIZE1 value holds unclosed "$(" references;
#   - masked reads of images claiming many goniometer shadows and giving
#     one, and of a 300-vertex shadow over a rotation of many turns;
#   - a log file whose recorded command line is one long line;
#   - a header value read as a whole array;
#   - header values of "$(" references to long variables, and unclosed
#     ones (with peak memory and the bytes printed).
# Then a gzip bomb whose unpacked copy runs past the bound on unpacked
# copies (bench/make_bomb.sh): its time, its message and what is left in
# TMPDIR afterwards.
#
# usage: bench/scale_bench.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
runs="${2:-3}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF \
  -DPOMRIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" \
  --target pomrix2jpeg make_frame cbf_frames measure scale_shapes >/dev/null
build="$(cd "$build" && pwd)"

converter="$build/pomrix2jpeg"
measure="$build/bench/measure"
shapes="$build/bench/scale_shapes"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out" "$work/tmp"
export TMPDIR="$work/tmp"
# The reads must not take header values from outside.
unset POMRIX_IMAGE_APPLYMASK CRYSTAL_GONIO_NUM_SHADOWS SIZE1 SIZE2 || true

# best COMMAND...: the smallest wall time (ms) of the runs (the command's
# standard output and error discarded).
best() {
  local ms best=""
  for ((i = 0; i < runs; i++)); do
    read -r _ ms _ < <("$measure" "$@" 2>/dev/null)
    if [ -z "$best" ] || awk -v a="$ms" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$ms"; fi
  done
  echo "$best"
}

printf '%-34s %12s %12s %12s %8s\n' "shape" "size" "time (ms)" "10x (ms)" "ratio"

# row NAME N MAKE COMMAND...: MAKE N FILE writes the input of size N, and
# COMMAND FILE reads it (COMMAND N, with no input, when MAKE is "-"); both
# at N and at 10 N.  The files end in ".$ext".
row() {
  local name="$1" n="$2" make="$3" small large
  shift 3
  if [ "$make" = - ]; then
    small="$(best "$@" "$n")"
    large="$(best "$@" "$((n * 10))")"
  else
    "$make" "$n" "$work/small.$ext" >/dev/null 2>&1
    "$make" "$((n * 10))" "$work/large.$ext" >/dev/null 2>&1
    small="$(best "$@" "$work/small.$ext")"
    large="$(best "$@" "$work/large.$ext")"
    rm -f "$work/small.$ext" "$work/large.$ext"
  fi
  printf '%-34s %12s %12s %12s %8s\n' "$name" "$n" "$small" "$large" \
    "$(awk -v a="$small" -v b="$large" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')"
}

ext=img
convert=("$converter" -d "$work/out")
masked=(env POMRIX_IMAGE_APPLYMASK=1 "$converter" -d "$work/out")

# CBF frames with text after (or before) the binary section: the shapes of
# bench/cbf_text_shapes.sh, each at a count whose tenfold lies past the
# limits of the CBF reader (refused before CBFlib parses) or, for the shapes
# it does not limit, makes a file of some 10 MB.
export POMRIX_BUILD="$build"
ext=cbf
for entry in tags:3000 tags:3000:before categories:3000 grid:10000 blocks:3000 \
             blockgrid:10000 saveframes:3000 saveitems:3000 looprows:30000 \
             looprows:30000:before loopcols:3000 loops:3000 textfields:3000 values:50000 \
             longvalue:1000000 comments:60000 invalid:10000 untagged:10000; do
  IFS=: read -r cbf_shape cbf_count cbf_where <<<"$entry"
  make_cbf() { bench/cbf_text_shapes.sh "$cbf_shape" "$1" "$2" "${cbf_where:-after}"; }
  row "CBF text: $cbf_shape${cbf_where:+ ($cbf_where)}" "$cbf_count" make_cbf "${convert[@]}"
done

make_shape() { "$shapes" "$shape" "$1" "$2"; }
ext=img
shape=bruker-repeat
row "Bruker header, one name repeated" 3750 make_shape "${convert[@]}"
shape=bruker-distinct
row "Bruker header, distinct names" 3750 make_shape "${convert[@]}"
shape=symbols
row "SIZE1 of unclosed \$( references" 2000 make_shape "${convert[@]}"
shape=shadow-count
row "shadows claimed, one given" 100000 make_shape "${masked[@]}"
shape=shadow-turns
row "shadow over a rotation (degrees)" 360 make_shape "${masked[@]}"
shape=log-line ext=log
# The replay writes "logcmd" into its working folder.
row "log file command line (bytes)" 300000 make_shape env -C "$work" "$shapes" replay
row "whole array of a value (numbers)" 30000 - "$shapes" array

# Header values of "$(" references: Bruker records of eight references to a
# 1,500-byte variable, of ten "$(PATH)" and of 36 unclosed "$(", and a
# SIZE1 of references to a 10 KB variable. Time, peak memory (KB, from
# /usr/bin/time) and, at 10 N, the bytes the read prints.
symbol_env=(env "PXB_V=$(head -c 1500 /dev/zero | tr '\0' v)" "K=$(head -c 10240 /dev/zero | tr '\0' k)")
symbol_read=("${symbol_env[@]}" "${convert[@]}")
peak_kb() { /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1 || true; cat "$work/peak"; }
echo
printf '%-34s %8s %9s %9s %6s %9s %9s %6s %12s\n' "references" "size" "ms" "10x ms" "ratio" \
  "peak KB" "10x KB" "ratio" "10x prints"
for entry in bruker-refs:1250 bruker-path:12500 bruker-open:12500 size1-refs:2000; do
  IFS=: read -r shape n <<<"$entry"
  "$shapes" "$shape" "$n" "$work/small.img" && "$shapes" "$shape" "$((n * 10))" "$work/large.img"
  small="$(best "${symbol_read[@]}" "$work/small.img")"
  large="$(best "${symbol_read[@]}" "$work/large.img")"
  kb_small="$(peak_kb "${symbol_read[@]}" "$work/small.img")"
  kb_large="$(peak_kb "${symbol_read[@]}" "$work/large.img")"
  printed="$("${symbol_read[@]}" "$work/large.img" 2>/dev/null | wc -c)"
  printf '%-34s %8s %9s %9s %6s %9s %9s %6s %12s\n' "$shape" "$n" "$small" "$large" \
    "$(awk -v a="$small" -v b="$large" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')" \
    "$kb_small" "$kb_large" "$(awk -v a="$kb_small" -v b="$kb_large" 'BEGIN { printf "%.1f", b / a }')" \
    "$printed"
  rm -f "$work/small.img" "$work/large.img"
done

# A bomb past the bound on unpacked copies: a small frame followed by
# 2 GiB of zeros, gzip-compressed.
bench/make_bomb.sh gz 2048 "$work/bomb.img.gz" "$build/bench/make_frame"
echo
echo "gzip bomb of $(du -k "$work/bomb.img.gz" | cut -f1) KB, a frame and 2 GiB of zeros:"
start=$(date +%s%N)
"$converter" -d "$work/out" "$work/bomb.img.gz" | grep -E "Error" || true
end=$(date +%s%N)
echo "read ended after $(((end - start) / 1000000)) ms; files left in TMPDIR: $(find "$TMPDIR" -type f | wc -l)"
