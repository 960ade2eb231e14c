#!/usr/bin/env bash
# Scaling benchmark: how the cost of a read grows with what a hostile file
# holds.
#
# Each input shape is generated at two sizes a factor of 10 apart and read
# (converted by pomrix2jpeg, or read by bench/scale_shapes where no
# conversion reaches the code); the best wall time of the runs at each size,
# the peak memory of those runs, and their ratios are printed.  A ratio near
# 10 is linear, near 100 quadratic, near 1 bounded.  The shapes:
#   - CBF frames with many tags, categories, data blocks, save frames, loop
#     rows, loop columns, text fields, values, comments or invalid bytes,
#     or with data blocks, save frames or loop columns of one name repeated,
#     after (or before) their binary section (bench/cbf_text_shapes.sh);
#   - Bruker/Siemens headers of one record name repeated, and of distinct
#     names;
#   - a native image whose SIZE1 value holds unclosed "$(" references;
#   - masked reads of images claiming many goniometer shadows and giving
#     one, and of a 300-vertex shadow over a rotation of many turns;
#   - masked reads of goniometer shadows over a scan, with peak memory:
#     many frame-wide circles, one circle on a larger image, a polygon of
#     many edges spanning every row of a tall image (beside its column and
#     within it), a thin ring over many turns;
#   - a log file whose recorded command line is one long line;
#   - a header value read as a whole array;
#   - header values of "$(" references to long variables, and unclosed
#     ones (with peak memory and the bytes printed).
# Then a gzip bomb whose unpacked copy runs past the bound on unpacked
# copies (bench/make_bomb.sh): its time, its message and what is left in
# TMPDIR afterwards.
# Then two checks of what a batch leaves: SIGTERM sent while the bomb is
# unpacked (how the converter ended, what is left in TMPDIR), and a batch
# run under a 400 MB address-space limit whose first image, a sound
# 16000 x 16000 frame, gzip-compressed, does not fit in it (its message,
# whether the next image is converted, what is left in TMPDIR).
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

# best_and_peak COMMAND...: "ms kb", the smallest wall time of the runs and
# the peak memory (KB) of that run.
best_and_peak() {
  local ms kb best="" best_kb=""
  for ((i = 0; i < runs; i++)); do
    read -r _ ms _ kb _ < <("$measure" "$@" 2>/dev/null)
    if [ -z "$best" ] || awk -v a="$ms" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best="$ms" best_kb="$kb"
    fi
  done
  echo "$best $best_kb"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }'; }

printf '%-34s %12s %10s %10s %6s %10s %10s %6s\n' "shape" "size" "ms" "10x ms" "ratio" \
  "peak KB" "10x KB" "ratio"

# row NAME N MAKE COMMAND...: MAKE N FILE writes the input of size N, and
# COMMAND FILE reads it (COMMAND N, with no input, when MAKE is "-"); both
# at N and at 10 N, with the time and the peak memory.  The files end in
# ".$ext".
row() {
  local name="$1" n="$2" make="$3" small large small_kb large_kb
  shift 3
  if [ "$make" = - ]; then
    read -r small small_kb < <(best_and_peak "$@" "$n")
    read -r large large_kb < <(best_and_peak "$@" "$((n * 10))")
  else
    "$make" "$n" "$work/small.$ext" >/dev/null 2>&1
    "$make" "$((n * 10))" "$work/large.$ext" >/dev/null 2>&1
    read -r small small_kb < <(best_and_peak "$@" "$work/small.$ext")
    read -r large large_kb < <(best_and_peak "$@" "$work/large.$ext")
    rm -f "$work/small.$ext" "$work/large.$ext"
  fi
  printf '%-34s %12s %10s %10s %6s %10s %10s %6s\n' "$name" "$n" "$small" "$large" \
    "$(ratio "$small" "$large")" "$small_kb" "$large_kb" "$(ratio "$small_kb" "$large_kb")"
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
             longvalue:1000000 comments:60000 invalid:10000 untagged:10000 \
             repblocks:3000 repframes:3000 reploops:50000; do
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

# Goniometer shadows over a scan: N frame-wide circles on a 1024 x 1024
# image over 360 degrees (1,000 of them pass the bound on the shadows'
# work), one such circle on an image of N pixels, a polygon of N edges each
# spanning every row of a 1 x 4096 image (beside its column, and within
# it), a thin ring over a rotation of N degrees.
for entry in shadow-circles:3 shadow-circles:100 shadow-circle-area:1048576 shadow-zigzag:500 \
             shadow-zigzag-inside:100 shadow-ring-turns:360; do
  IFS=: read -r shape n <<<"$entry"
  row "masked $shape" "$n" make_shape "${masked[@]}"
done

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

# ---- Header bounds: MAR overflow lists, long native headers, header claims
# read from a stream.  Each with its peak memory (MB) beside the time.

# row_mem NAME N MAKE COMMAND...: as row, with the peak memory at N and 10 N
# and its ratio.  MAKE N FILE writes the input (then compressed by gzip when
# $zip is set); "-" as MAKE: COMMAND N reads an input of size N itself.
row_mem() {
  local name="$1" n="$2" make="$3" small large f
  shift 3
  if [ "$make" = - ]; then
    small="$(best_and_peak "$@" "$n")"
    large="$(best_and_peak "$@" "$((n * 10))")"
  else
    for f in small large; do
      "$make" "$([ $f = small ] && echo "$n" || echo $((n * 10)))" "$work/$f.$ext" >/dev/null 2>&1
      if [ -n "${zip:-}" ]; then gzip -f "$work/$f.$ext"; fi
    done
    small="$(best_and_peak "$@" "$work/small.$ext${zip:+.gz}")"
    large="$(best_and_peak "$@" "$work/large.$ext${zip:+.gz}")"
    rm -f "$work"/small.* "$work"/large.*
  fi
  read -r small_ms small_kb <<<"$small"
  read -r large_ms large_kb <<<"$large"
  printf '%-34s %12s %12s %12s %8s %8s %8s %6s\n' "$name" "$n" "$small_ms" "$large_ms" \
    "$(awk -v a="$small_ms" -v b="$large_ms" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')" \
    "$((small_kb / 1024))" "$((large_kb / 1024))" \
    "$(awk -v a="$small_kb" -v b="$large_kb" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')"
}

# stream_read N: reads a Bruker frame claiming 2,000,000,000 header blocks
# from a pipe (/dev/stdin) that sends its first block and N MiB more.
stream_read() {
  "$shapes" bruker-claim 2000000000 "$work/claim.sfrm"
  bash -c '{ cat "$1"; head -c "$(($2 << 20))" /dev/zero; } | "$3" -d "$4" /dev/stdin' \
    _ "$work/claim.sfrm" "$1" "$converter" "$work/out"
}

echo
printf '%-34s %12s %12s %12s %8s %8s %8s %6s\n' "shape" "size" "time (ms)" "10x (ms)" "ratio" \
  "MB" "10x MB" "ratio"
ext=mar2300 zip=1 shape=mar-overflow
row_mem "MAR overflow entries, gzip" 500000 make_shape "${convert[@]}"
ext=img zip= shape=native-keywords
row_mem "native header keywords (writer's)" 5000 make_shape "${convert[@]}"
export -f stream_read
export shapes work converter
row_mem "Bruker HDRBLKS 2e9, pipe (MiB sent)" 16 - bash -c 'stream_read "$1"' _
# SIGTERM in the middle of an unpack: sent once the copy holds 300 MB.
echo
echo "SIGTERM while the gzip bomb is unpacked:"
"$converter" -d "$work/out" "$work/bomb.img.gz" >/dev/null 2>&1 &
pid=$!
copy_mb=0
while kill -0 "$pid" 2>/dev/null && [ "$copy_mb" -lt 300 ]; do
  sleep 0.05
  copy_mb="$(du -sm "$TMPDIR" | cut -f1)"
done
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
echo "copy at the signal: $copy_mb MB; exit status $status (143: ended by SIGTERM);" \
  "files left in TMPDIR: $(find "$TMPDIR" -type f | wc -l) ($(du -sk "$TMPDIR" | cut -f1) KB)"

# A batch under a 400 MB address-space limit: a sound 16000 x 16000 frame
# of zero pixels (512 MB), gzip-compressed, then a small frame.
printf '{\nHEADER_BYTES=  512;\nSIZE1=16000;\nSIZE2=16000;\nData_type=unsigned short int;\nBYTE_ORDER=little_endian;\n}\n\f\n' \
  >"$work/large.head"
head -c $((512 - $(wc -c <"$work/large.head"))) /dev/zero | tr '\0' ' ' >>"$work/large.head"
{
  cat "$work/large.head"
  head -c $((2 * 16000 * 16000)) /dev/zero
} | gzip -1 >"$work/large.img.gz"
"$build/bench/make_frame" 64 48 "$work/after.img" 1 >/dev/null
rm -f "$work/out/"*
echo
echo "Batch under a 400 MB address-space limit: a 16000 x 16000 frame" \
  "($(du -k "$work/large.img.gz" | cut -f1) KB gzip-compressed), then a 64 x 48 frame:"
status=0
prlimit --as=400000000 "$converter" -d "$work/out" "$work/large.img.gz" "$work/after.img" \
  >"$work/batch.log" 2>&1 || status=$?
grep -E "Error|ERROR|terminate|what\(\)" "$work/batch.log" | sed "s#$work/##g" || true
echo "exit status $status; JPEG files made: $(cd "$work/out" && ls | tr '\n' ' ');" \
  "files left in TMPDIR: $(find "$TMPDIR" -type f | wc -l) ($(du -sk "$TMPDIR" | cut -f1) KB)"

# ---- CBFlib's parse: data blocks nested in save frames left open, and
# binary sections in one loop (bench/cbf_text_shapes.sh nested, sections),
# at N and 10 N, with the peak memory and the bytes the conversion prints
# (its standard output and error); then the nesting the reader once lost
# the batch on, 30,000 deep, refused at once.
cbf_row() {
  local name="$1" shape="$2" n="$3" f small large small_kb large_kb printed=()
  for f in small large; do
    bench/cbf_text_shapes.sh "$shape" "$([ $f = small ] && echo "$n" || echo $((n * 10)))" \
      "$work/$f.cbf" >/dev/null 2>&1
  done
  read -r small small_kb < <(best_and_peak "${convert[@]}" "$work/small.cbf")
  read -r large large_kb < <(best_and_peak "${convert[@]}" "$work/large.cbf")
  for f in small large; do printed+=("$("${convert[@]}" "$work/$f.cbf" 2>&1 | wc -c)"); done
  printf '%-34s %8s %9s %9s %6s %9s %9s %10s %10s\n' "$name" "$n" "$small" "$large" \
    "$(ratio "$small" "$large")" "$small_kb" "$large_kb" "${printed[0]}" "${printed[1]}"
  rm -f "$work/small.cbf" "$work/large.cbf"
}
echo
printf '%-34s %8s %9s %9s %6s %9s %9s %10s %10s\n' "CBFlib's parse" "size" "ms" "10x ms" "ratio" \
  "peak KB" "10x KB" "prints" "10x prints"
cbf_row "CBF nested blocks (depth 2N+1)" nested 45
cbf_row "CBF binary sections in a loop" sections 6000
bench/cbf_text_shapes.sh nested 30000 "$work/deep.cbf" >/dev/null 2>&1
read -r deep_ms deep_kb < <(best_and_peak "${convert[@]}" "$work/deep.cbf")
echo "30,000 nested blocks: $deep_ms ms, $deep_kb KB;" \
  "$("${convert[@]}" "$work/deep.cbf" 2>&1 | grep -o 'nested more than [0-9]* deep' | head -1)"
rm -f "$work/deep.cbf"
