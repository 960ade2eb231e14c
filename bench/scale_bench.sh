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
# Last the header read of CBF frames with long texts of several shapes
# before their array.
# Then messages per element of a file (time, peak memory, bytes printed):
# a Bruker frame whose every pixel lacks its overflow count, old overflow
# records all outside the image, goniometer shadows all refused, and the
# progress bar of a JPEG of many rows.
#
# usage: bench/scale_bench.sh [build-dir] [runs]
set -euo pipefail
# A run of the converter on an input it refuses ends with status 1; the
# bytes it printed are counted all the same ("| wc -c || true").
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
  printed="$("${symbol_read[@]}" "$work/large.img" 2>/dev/null | wc -c || true)"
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
  # The copy has no name in TMPDIR: its size is that of the largest file
  # the converter holds open.
  largest="$( (stat -L -c %s /proc/"$pid"/fd/* 2>/dev/null || true) | sort -n | tail -n 1)"
  copy_mb=$((${largest:-0} / 1048576))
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
  for f in small large; do printed+=("$("${convert[@]}" "$work/$f.cbf" 2>&1 | wc -c || true)"); done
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

# ---- Scan bitmap records: 8192 x 8192 4-bit scan bitmap files of N and
# 10 N records, each "all pixels typical" or "all pixels label 3" (5 bytes
# and a 4-byte trailer entry a record), read in turn with one pixel looked
# up in each (bench/scale_shapes scanbitmap-read).  Time, peak memory, and
# the bytes the read prints at 10 N.
echo
printf '%-34s %8s %9s %9s %6s %9s %9s %6s %12s\n' "scan bitmap records" "size" "ms" "10x ms" \
  "ratio" "peak KB" "10x KB" "ratio" "10x prints"
for shape in scanbitmap-typical scanbitmap-label; do
  n=80
  "$shapes" "$shape" "$n" "$work/small.bitmap"
  "$shapes" "$shape" "$((n * 10))" "$work/large.bitmap"
  read -r small small_kb < <(best_and_peak "$shapes" scanbitmap-read "$work/small.bitmap")
  read -r large large_kb < <(best_and_peak "$shapes" scanbitmap-read "$work/large.bitmap")
  printed="$("$shapes" scanbitmap-read "$work/large.bitmap" 2>&1 | wc -c)"
  printf '%-34s %8s %9s %9s %6s %9s %9s %6s %12s\n' "$shape" "$n" "$small" "$large" \
    "$(ratio "$small" "$large")" "$small_kb" "$large_kb" "$(ratio "$small_kb" "$large_kb")" "$printed"
  rm -f "$work/small.bitmap" "$work/large.bitmap"
done

# ---- Masked reads that reach the detector's distortion tables, and
# goniometer shadows that apply at no rotation.  Each at N and 10 N: the
# time, the peak memory (MB) and the bytes the conversion prints (progress
# bar included).  MASK_TABLES_CONVERTER, when set, is the converter
# measured (another build's).
#   - tables: a 64 x 64 masked native image whose detector names a fileset
#     of a sound parameter file and four partial KORVA tables claiming
#     N x N pixels and storing one line (2 N + 512 bytes each: blank rows
#     take no bytes, and 16-bit pixels serve no lookup);
#   - idle shadows: a 64 x 64 masked image of N shadows whose rotation
#     limits hold no rotation of a ten-turn scan (1000 to 4600 degrees).
mt_converter="${MASK_TABLES_CONVERTER:-$converter}"

# mt_native OUT PIXEL_BYTES KEYWORDS...: a native image file, its header of
# the keywords given ("NAME=VALUE") padded with blanks to whole 512-byte
# blocks, then PIXEL_BYTES bytes of 0x01.
mt_native() {
  local out="$1" pixels="$2"
  shift 2
  printf '%s\n' "$@" | awk '{ line[NR] = $0; len += length($0) + 2 }
    END { text = 27 + len + 4; n = int((text + 511) / 512) * 512;
          printf "{\nHEADER_BYTES=%10d;\n", n; for (i = 1; i <= NR; i++) printf "%s;\n", line[i];
          printf "}\n\f\n"; for (i = text; i < n; i++) printf " " }' >"$out"
  head -c "$pixels" /dev/zero | tr '\0' '\1' >>"$out"
}

mt_masked_keys=(SIZE1=64 SIZE2=64 "Data_type=unsigned short int" BYTE_ORDER=little_endian
  CRYSTAL_GONIO_NUM_VALUES=3 "CRYSTAL_GONIO_NAMES=Omega Chi Phi"
  "CRYSTAL_GONIO_UNITS=deg deg deg" "CRYSTAL_GONIO_VECTORS=1 0 0 0 1 0 1 0 0"
  "CRYSTAL_GONIO_VALUES=0 0 0")

# mt_tables N OUT: the image and its fileset OUT.tab.*.
mt_tables() {
  local t
  mt_native "$2.tab.calpar" 0 PIXEL_SIZE=0.1 PSCALE=1 XINT_START=1 YINT_START=1 XINV_START=0 \
    YINV_START=0 XINT_STEP=10 YINT_STEP=10 XINV_STEP=10 YINV_STEP=10 X_SIZE=64 Y_SIZE=64 \
    X_BEAM=32 Y_BEAM=32 BAD_FLAG=-99999
  for t in x_int y_int inv_x_int inv_y_int; do
    mt_native "$2.tab.$t" $((2 * $1)) "SIZE1=$1" "SIZE2=$1" COMPRESSION=KORVA KORVA_READ_START=0 \
      KORVA_READ_LINES=1 "KORVA_RECORD_SIZE=$((2 * $1))"
  done
  mt_native "$2" 8192 "${mt_masked_keys[@]}" DETECTOR_NAMES=D1_ "D1_DETECTOR_DIMENSIONS=64 64" \
    "D1_DETECTOR_SIZE=6.4 6.4" D1_SPATIAL_DISTORTION_TYPE=Interp_spatial \
    "D1_SPATIAL_DISTORTION_INFO=$2.tab" "SCAN_ROTATION=0 1 1" CRYSTAL_GONIO_NUM_SHADOWS=1 \
    "CRYSTAL_GONIO_SHADOW_1=0 -99999 99999 -999 999 -999 999 0 1 0 1000 -999 999 0.1 0.1 10 10 20 10 20 20 10 20"
}

# mt_idle_shadows N OUT
mt_idle_shadows() {
  local keys=()
  mapfile -t keys < <(awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++)
    printf "CRYSTAL_GONIO_SHADOW_%d=0 0 1 -9 9 -9 9 0 1 0 999 -9 9 1 1 1 1 2 1 2 2\n", i }')
  mt_native "$2" 8192 "${mt_masked_keys[@]}" "SCAN_ROTATION=1000 4600 1" \
    "CRYSTAL_GONIO_NUM_SHADOWS=$1" "${keys[@]}"
}

echo
printf '%-34s %8s %9s %9s %6s %8s %8s %6s %12s\n' "masked reads" "size" "ms" "10x ms" "ratio" \
  "MB" "10x MB" "ratio" "10x prints"
mt_read=(env POMRIX_IMAGE_APPLYMASK=1 "$mt_converter" -d "$work/out")
for entry in "distortion tables (N x N):mt_tables:1000" "idle shadows, ten turns:mt_idle_shadows:5000"; do
  IFS=: read -r name make n <<<"$entry"
  "$make" "$n" "$work/small.img"
  "$make" "$((n * 10))" "$work/large.img"
  read -r small small_kb < <(best_and_peak "${mt_read[@]}" "$work/small.img")
  read -r large large_kb < <(best_and_peak "${mt_read[@]}" "$work/large.img")
  printed="$("${mt_read[@]}" "$work/large.img" 2>/dev/null | wc -c || true)"
  printf '%-34s %8s %9s %9s %6s %8s %8s %6s %12s\n' "$name" "$n" "$small" "$large" \
    "$(ratio "$small" "$large")" "$((small_kb / 1024))" "$((large_kb / 1024))" \
    "$(ratio "$small_kb" "$large_kb")" "$printed"
  rm -f "$work"/small.img* "$work"/large.img*
done

# ---- CBF header text: the header read of a frame (as the image model does
# it, bench/cbf_frames headerread) with N and 10 N bytes of text between its
# detector header and its array, the tenfold within the 4 MiB a header may
# hold: an imgCIF template's rows, one-letter tokens, key lines with their
# values, empty lines, and one number of N digits after a key.
"$build/bench/make_frame" 487 195 "$work/hdr.img" 1 >/dev/null
"$build/bench/cbf_frames" tocbf "$work/hdr.img" "$work/hdr.cbf" >/dev/null
header_read_ms() {
  local best="" us
  for ((i = 0; i < runs; i++)); do
    us="$("$build/bench/cbf_frames" headerread "$1" 5 2>&1 >/dev/null)"
    if [ -z "$best" ] || awk -v a="$us" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$us"; fi
  done
  awk -v u="$best" 'BEGIN { printf "%.2f", u / 1000 }'
}
echo
printf '%-34s %12s %12s %12s %8s\n' "CBF header text (header read)" "bytes" "ms" "10x ms" "ratio"
for shape in template tokens keys lines number; do
  "$build/bench/cbf_frames" imgcif "$work/hdr.cbf" "$work/small.cbf" 380000 "$shape"
  "$build/bench/cbf_frames" imgcif "$work/hdr.cbf" "$work/large.cbf" 3800000 "$shape"
  small="$(header_read_ms "$work/small.cbf")"
  large="$(header_read_ms "$work/large.cbf")"
  printf '%-34s %12s %12s %12s %8s\n' "$shape" 380000 "$small" "$large" "$(ratio "$small" "$large")"
  rm -f "$work/small.cbf" "$work/large.cbf"
done

# ---- Messages per element of a file: a fault of every pixel, record or
# shadow, and the progress bar of a JPEG of many rows.  Each at N and 10 N:
# the time, the peak memory (MB) and the bytes the conversion prints.
# MESSAGES_CONVERTER, when set, is the converter measured (another build's).

# A Bruker frame of format 100, N x N 2-byte pixels all 65535 and no second
# overflow table: every pixel asks for a count that is not there.
msg_bruker_missing() {
  local side
  side="$(awk -v n="$1" 'BEGIN { printf "%d", sqrt(n) + 0.5 }')"
  {
    printf '%-80s' "FORMAT :100" "HDRBLKS:5" "NPIXELB:2 1" "NOVERFL:-1 0 0" \
      "NCOLS  :$side" "NROWS  :$side" "NEXP   :1 1 0 0 0"
    head -c $((5 * 512 - 7 * 80)) /dev/zero | tr '\0' ' '
    head -c $((2 * side * side)) /dev/zero | tr '\0' '\377'
  } >"$2"
}
# An old-format Bruker frame of 64 x 64 one-byte pixels and N overflow
# records, every one outside the image.
msg_bruker_outside() {
  {
    printf '%-80s' "FORMAT :86" "HDRBLKS:5" "NPIXELB:1" "NOVERFL:$1" "NCOLS  :64" "NROWS  :64"
    head -c $((5 * 512 - 6 * 80)) /dev/zero | tr '\0' ' '
    head -c 4096 /dev/zero | tr '\0' '\011'
    awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "%9d%7d", 7, 4096 + i % 5000000 }'
  } >"$2"
}
# A 64 x 64 native image with N goniometer shadows, each refused (a value
# out of range).
msg_shadows_refused() {
  awk -v n="$1" 'BEGIN {
    k = "CRYSTAL_GONIO_NUM_VALUES=3;\nCRYSTAL_GONIO_NAMES=Omega Chi Phi;\n" \
        "CRYSTAL_GONIO_UNITS=deg deg deg;\nCRYSTAL_GONIO_VECTORS=1 0 0 0 1 0 1 0 0;\n" \
        "CRYSTAL_GONIO_VALUES=0 0 0;\nSCAN_ROTATION=0 1;\nCRYSTAL_GONIO_NUM_SHADOWS=" n ";\n" \
        "SIZE1=64;\nSIZE2=64;\nData_type=unsigned short int;\nBYTE_ORDER=little_endian;\n"
    v = "=0 -999 999 -999 999 -999 999 0 1 0 1000 -999 999 0.1 0.1 1e7 0 5 0 5 5;\n"
    len = length("{\nHEADER_BYTES=" sprintf("%10d", 0) ";\n" k "}\n\f\n")
    for (i = 1; i <= n; i++) len += length("CRYSTAL_GONIO_SHADOW_" i v)
    len = int((len + 511) / 512) * 512
    h = "{\nHEADER_BYTES=" sprintf("%10d", len) ";\n" k
    printf "%s", h
    used = length(h) + 4
    for (i = 1; i <= n; i++) {
      printf "CRYSTAL_GONIO_SHADOW_%d%s", i, v
      used += length("CRYSTAL_GONIO_SHADOW_" i v)
    }
    printf "}\n\f\n"
    for (i = used; i < len; i++) printf " "
  }' >"$2"
  head -c 8192 /dev/zero >>"$2"
}
# A 16 x 16 native image, converted to a JPEG of 16 x N pixels.
msg_small_frame() { "$build/bench/make_frame" 16 16 "$2" 1 >/dev/null; }

msg_converter="${MESSAGES_CONVERTER:-$converter}"
# msg_row NAME N MAKE [OPTIONS...]: MAKE N FILE writes the input, converted
# with the options; "rows" in the options stands for N.
msg_row() {
  local name="$1" n="$2" make="$3" f size ms kb bytes out=()
  shift 3
  for size in "$n" "$((n * 10))"; do
    f="$work/msg.img"
    "$make" "$size" "$f"
    local opts=("${@//rows/$size}")
    read -r ms kb < <(best_and_peak env POMRIX_IMAGE_APPLYMASK=1 "$msg_converter" \
      -d "$work/out" "${opts[@]}" "$f")
    bytes="$(env POMRIX_IMAGE_APPLYMASK=1 "$msg_converter" -d "$work/out" "${opts[@]}" "$f" \
      2>&1 | wc -c || true)"
    out+=("$ms" "$((kb / 1024))" "$bytes")
    rm -f "$f" "$work/out/"*
  done
  printf '%-34s %9s %8s %8s %6s %6s %12s %12s\n' "$name" "$n" "${out[0]}" "${out[3]}" \
    "$(ratio "${out[0]}" "${out[3]}")" "${out[1]}/${out[4]}" "${out[2]}" "${out[5]}"
}

echo
printf '%-34s %9s %8s %8s %6s %6s %12s %12s\n' "messages per element" "N" "ms" "10x ms" \
  "ratio" "MB" "bytes" "10x bytes"
msg_row "Bruker 65535 pixels, no 2nd table" 1000000 msg_bruker_missing
msg_row "Bruker old records outside" 100000 msg_bruker_outside
msg_row "shadows, each refused" 3000 msg_shadows_refused
msg_row "progress bar, JPEG rows" 6550 msg_small_frame -s 16 rows

# ---- Symbol expansion: what ends in the expansion, and lookups outside a
# read.  "$(X)$($(BIG)" looked up once with X and BIG of N bytes (BIG's value
# goes with the part given back as written, so only X's counts against the
# bound of one text), and N lookups by a program of "$(D)/frame_0001.img"
# (D of 100 bytes) outside any read; with what each printed at 10 N.
echo
printf '%-34s %12s %10s %10s %6s %10s %10s %6s  %s\n' "expansion" "size" "ms" "10x ms" "ratio" \
  "peak KB" "10x KB" "ratio" "10x gives"
for entry in discarded:60000 lookups:200000; do
  IFS=: read -r shape n <<<"$entry"
  read -r small small_kb < <(best_and_peak "$shapes" "$shape" "$n")
  read -r large large_kb < <(best_and_peak "$shapes" "$shape" "$((n * 10))")
  printf '%-34s %12s %10s %10s %6s %10s %10s %6s  %s\n' "$shape" "$n" "$small" "$large" \
    "$(ratio "$small" "$large")" "$small_kb" "$large_kb" "$(ratio "$small_kb" "$large_kb")" \
    "$("$shapes" "$shape" "$((n * 10))" | tr '\n' ' ')"
done

# ---- Every format through a pipe.  Each input is converted from
# /dev/stdin, fed by cat (a compressed frame: from a FIFO named .gz, which
# its decompressor reads): sound frames of N and 10 N pixels of each format
# the benchmark can write, and the three shapes whose checks once rested on
# the file's size (through a pipe they cost 34 s, 12.8 GB read without end,
# 1.96 GB allocated): a CBF frame followed by N data blocks, a native header
# announcing 512 bytes whose later keyword gives a length past the header
# limit, followed by N bytes, and a native image claiming a mask of
# 2,000,000,000 bytes, followed by N bytes.  Time, peak memory and the bytes
# the converter prints (at 10 N); what is left in TMPDIR.

# through_pipe FILE: converts FILE as it arrives on standard input.
through_pipe() {
  bash -c 'cat "$1" | "$2" -d "$3" /dev/stdin' _ "$1" "$converter" "$work/out"
}
# through_fifo FILE: converts FILE through a FIFO of its name's suffix.
through_fifo() {
  bash -c 'f="$(mktemp -u "$4/fifo.XXXXXX").${1##*.}"; mkfifo "$f"; cat "$1" >"$f" &
           "$2" -d "$3" "$f"; s=$?; wait; rm -f "$f"; exit $s' _ "$1" "$converter" "$work/out" "$work"
}
export -f through_pipe through_fifo
export converter

# pipe_row NAME N MAKE HOW: MAKE N FILE writes the input of size N; HOW
# (through_pipe or through_fifo) reads it; at N and 10 N.
pipe_row() {
  local name="$1" n="$2" make="$3" how="$4" f small large printed
  for f in small large; do
    "$make" "$([ $f = small ] && echo "$n" || echo $((n * 10)))" "$work/$f.$ext" >/dev/null 2>&1
  done
  small="$(best_and_peak bash -c "$how \"\$1\"" _ "$work/small.$ext")"
  large="$(best_and_peak bash -c "$how \"\$1\"" _ "$work/large.$ext")"
  printed="$("$how" "$work/large.$ext" 2>&1 | wc -c || true)"
  rm -f "$work"/small.* "$work"/large.*
  read -r small_ms small_kb <<<"$small"
  read -r large_ms large_kb <<<"$large"
  printf '%-34s %9s %9s %9s %6s %8s %8s %6s %10s\n' "$name" "$n" "$small_ms" "$large_ms" \
    "$(awk -v a="$small_ms" -v b="$large_ms" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')" \
    "$((small_kb / 1024))" "$((large_kb / 1024))" \
    "$(awk -v a="$small_kb" -v b="$large_kb" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')" \
    "$printed"
}

side() { awk -v n="$1" 'BEGIN { printf "%d", sqrt(n) + 0.5 }'; }
make_native() { "$build/bench/make_frame" "$(side "$1")" "$(side "$1")" "$2" 1; }
make_cbf() { make_native "$1" "$2.img" && "$build/bench/cbf_frames" tocbf "$2.img" "$2" && rm -f "$2.img"; }
make_gz() { make_native "$1" "${2%.gz}" && gzip -f "${2%.gz}"; }
make_blocks() { bench/cbf_text_shapes.sh blocks "$1" "$2" after; }

echo
echo "Through a pipe (/dev/stdin), or a FIFO named .gz:"
printf '%-34s %9s %9s %9s %6s %8s %8s %6s %10s\n' "shape" "size" "ms" "10x ms" "ratio" "MB" \
  "10x MB" "ratio" "10x prints"
rm -f "$work/out/"*
ext=img
pipe_row "native frame (pixels)" 262144 make_native through_pipe
ext=cbf
pipe_row "CBF frame (pixels)" 262144 make_cbf through_pipe
ext=sfrm shape=bruker-frame
pipe_row "Bruker frame (pixels)" 262144 make_shape through_pipe
ext=bmp shape=bitmap-frame
pipe_row "bitmap (pixels)" 262144 make_shape through_pipe
ext=img.gz
pipe_row "native frame, gzip, FIFO (pixels)" 262144 make_gz through_fifo
ext=cbf
pipe_row "CBF frame and N data blocks" 6000 make_blocks through_pipe
ext=img shape=later-length
pipe_row "later length past limit (bytes)" 1048576 make_shape through_pipe
ext=img shape=mask-claim
pipe_row "mask of 2e9 claimed (bytes)" 8192 make_shape through_pipe
echo "files left in TMPDIR: $(find "$TMPDIR" -type f | wc -l)"
