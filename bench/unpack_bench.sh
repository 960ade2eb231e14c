#!/usr/bin/env bash
# Benchmark of compressed frames: the conversion of each compressed form of
# a frame against the conversion of the same frame plain, in one run.
#
# Frames: a 3072 x 3072 native frame of make_frame, gzip -6; a frame shaped
# as a Pilatus 6M detector writes one (cbf_frames pilatus6m: 2463 x 2527,
# byte offset, gaps and a background of a few counts), gzip -6, bzip2 -9
# (as such frames are distributed: seven blocks) and compress.  Runs of the
# plain and the compressed file alternate, each time the best of the runs
# with the files in the page cache; every JPEG must be byte for byte the
# plain frame's.  Then the bzip2 frame on one core (taskset), as a machine
# of one core reads it, against bunzip2 alone; the decompressors alone
# and the decoders alone (bench/unpack_decode: in the process, with one
# thread and with one a core, and the programs bunzip2 and lbzip2 as
# nRunProgram runs them) for reference; and the conversion time of gzip
# and bzip2 frames of two sizes ten times apart in bytes.
#
# Then inputs of many small bzip2 streams, the bzip2 decoder alone against
# bunzip2 alone (both writing the copy to a file), on one core (taskset)
# and on all: 65,000 streams of 1,000 zero bytes, the 6M frame followed by
# a million one-byte streams, and 5 million one-byte streams.
#
# Targets: the 3072 x 3072 .gz within 4 times its plain conversion, the 6M
# .gz within 1.8 times, the 6M .bz2 within 4 times on 8 cores; the 6M .bz2
# on one core no slower than the other converter given (an older build
# that ran bunzip2), or else than bunzip2 alone plus the plain conversion;
# each input of small streams within 2 times bunzip2's time, on one core
# and on all.
#
# usage: bench/unpack_bench.sh [build-dir] [runs] [converter-to-compare]
#   converter-to-compare: another pomrix2jpeg (an older build), whose times
#   are printed beside (its JPEGs are held to the same plain frame's).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
runs="${2:-11}"
other="${3:-}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF \
  -DPOMRIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target pomrix2jpeg make_frame cbf_frames measure unpack_decode >/dev/null

converter="$build/pomrix2jpeg"
measure="$(realpath "$build/bench/measure")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out" "$work/plain" "$work/z"

"$build/bench/make_frame" 3072 3072 "$work/plain/n3072.img" 1 >/dev/null
"$build/bench/cbf_frames" pilatus6m "$work/plain/p6m.cbf" >/dev/null
gzip -6 -c "$work/plain/n3072.img" >"$work/z/n3072.img.gz"
gzip -6 -c "$work/plain/p6m.cbf" >"$work/z/p6m.cbf.gz"
bzip2 -9 -c "$work/plain/p6m.cbf" >"$work/z/p6m.cbf.bz2"
have_compress=0
if command -v compress >/dev/null; then
  compress -c "$work/plain/p6m.cbf" >"$work/z/p6m.cbf.Z"
  have_compress=1
fi

# best PROGRAM FILE [PREFIX...]: the best wall time (ms) of converting FILE.
best() {
  local program="$1" file="$2" b="" w
  shift 2
  for ((i = 0; i < runs; i++)); do
    read -r _ w _ _ _ _ < <("$@" "$measure" "$program" -d "$work/out" "$file")
    if [ -z "$b" ] || awk -v a="$w" -v b="$b" 'BEGIN { exit !(a < b) }'; then b="$w"; fi
  done
  echo "$b"
}

# jpeg_of PROGRAM FILE: the digest of the JPEG the conversion writes.
jpeg_of() {
  rm -f "$work/out/"*
  "$1" -d "$work/out" "$2" >/dev/null 2>&1 || true
  md5sum "$work/out/"*.jpg 2>/dev/null | cut -d' ' -f1
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
within() { awk -v r="$1" -v l="$2" 'BEGIN { exit !(r <= l) }'; }

printf '%-16s %-12s %9s %9s %6s %7s %s' compressed plain plain_ms packed_ms ratio target verdict
if [ -n "$other" ]; then printf '   %12s %12s %6s' other_plain other_packed ratio; fi
printf '\n'
rows=("z/n3072.img.gz plain/n3072.img 4" "z/p6m.cbf.gz plain/p6m.cbf 1.8" "z/p6m.cbf.bz2 plain/p6m.cbf 4")
if [ "$have_compress" = 1 ]; then rows+=("z/p6m.cbf.Z plain/p6m.cbf -"); fi
for row in "${rows[@]}"; do
  read -r packed plain target <<<"$row"
  cat "$work/$packed" "$work/$plain" >/dev/null
  t_plain=""
  t_packed=""
  # Alternating rounds, the best of each side.
  for ((r = 0; r < 3; r++)); do
    a="$(best "$converter" "$work/$plain")"
    b="$(best "$converter" "$work/$packed")"
    if [ -z "$t_plain" ] || awk -v a="$a" -v b="$t_plain" 'BEGIN { exit !(a < b) }'; then t_plain="$a"; fi
    if [ -z "$t_packed" ] || awk -v a="$b" -v b="$t_packed" 'BEGIN { exit !(a < b) }'; then t_packed="$b"; fi
  done
  q="$(ratio "$t_packed" "$t_plain")"
  verdict="met"
  if [ "$target" != "-" ] && ! within "$q" "$target"; then verdict="ratio missed"; fi
  j_plain="$(jpeg_of "$converter" "$work/$plain")"
  if [ -z "$j_plain" ] || [ "$(jpeg_of "$converter" "$work/$packed")" != "$j_plain" ]; then
    verdict="$verdict, JPEG differs"
  fi
  printf '%-16s %-12s %9s %9s %6s %7s %s' "$(basename "$packed")" "$(basename "$plain")" "$t_plain" \
    "$t_packed" "$q" "$target" "$verdict"
  if [ -n "$other" ]; then
    o_plain="$(best "$other" "$work/$plain")"
    o_packed="$(best "$other" "$work/$packed")"
    printf '   %12s %12s %6s' "$o_plain" "$o_packed" "$(ratio "$o_packed" "$o_plain")"
    if [ "$(jpeg_of "$other" "$work/$packed")" != "$j_plain" ]; then printf ' (JPEG differs)'; fi
  fi
  printf '\n'
done

# One core: the blocks one after another, as bunzip2 decodes them; against
# the other converter on one core when one is given (else against bunzip2
# alone plus the plain conversion).
echo
t_one="$(best "$converter" "$work/z/p6m.cbf.bz2" taskset -c 0)"
t_plain_one="$(best "$converter" "$work/plain/p6m.cbf" taskset -c 0)"
b_one=""
for ((i = 0; i < runs; i++)); do
  read -r _ w _ _ _ _ < <(taskset -c 0 "$measure" sh -c 'bunzip2 -c "$1" >/dev/null' _ "$work/z/p6m.cbf.bz2")
  if [ -z "$b_one" ] || awk -v a="$w" -v b="$b_one" 'BEGIN { exit !(a < b) }'; then b_one="$w"; fi
done
if [ -n "$other" ]; then
  o_one="$(best "$other" "$work/z/p6m.cbf.bz2" taskset -c 0)"
  verdict="met"
  if ! awk -v a="$t_one" -v o="$o_one" 'BEGIN { exit !(a <= o) }'; then verdict="missed"; fi
  printf '%-30s %9s ms; the other converter %s ms; plain %s ms, bunzip2 alone %s ms: %s\n' \
    "p6m.cbf.bz2 on one core" "$t_one" "$o_one" "$t_plain_one" "$b_one" "$verdict"
else
  verdict="met"
  if ! awk -v a="$t_one" -v b="$b_one" -v p="$t_plain_one" 'BEGIN { exit !(a <= b + p) }'; then
    verdict="missed"
  fi
  printf '%-30s %9s ms; plain %s ms, bunzip2 alone %s ms: %s\n' "p6m.cbf.bz2 on one core" \
    "$t_one" "$t_plain_one" "$b_one" "$verdict"
fi

# The decoders alone (the input in memory, the copy written to a file):
# in the process, and the programs as nRunProgram runs them.
echo
printf '%-36s %s\n' "decoder alone" result
for row in "z/n3072.img.gz 1" "z/p6m.cbf.gz 1" "z/p6m.cbf.bz2 1" "z/p6m.cbf.bz2 $(nproc)" \
  "z/p6m.cbf.bz2 bunzip2" "z/p6m.cbf.bz2 lbzip2"; do
  read -r file how <<<"$row"
  [ "$how" = lbzip2 ] && ! command -v lbzip2 >/dev/null && continue
  printf '%-36s %s\n' "$(basename "$file") $how" \
    "$(TMPDIR="$work" "$build/bench/unpack_decode" "$work/$file" "$how" "$runs")"
done

# The decompressors alone, to standard output.
echo
printf '%-36s %9s\n' "decompressor alone" ms
for cmd in "gunzip -c z/n3072.img.gz" "gunzip -c z/p6m.cbf.gz" "bunzip2 -c z/p6m.cbf.bz2" \
  "lbzip2 -d -c z/p6m.cbf.bz2"; do
  command -v "${cmd%% *}" >/dev/null || continue
  b=""
  for ((i = 0; i < runs; i++)); do
    read -r _ w _ _ _ _ < <(cd "$work" && "$measure" sh -c "$cmd >/dev/null")
    if [ -z "$b" ] || awk -v a="$w" -v b="$b" 'BEGIN { exit !(a < b) }'; then b="$w"; fi
  done
  printf '%-36s %9s\n' "$cmd" "$b"
done

# Sizes ten times apart: native frames of 1000 x 1000 and 3162 x 3162
# pixels (2 MB and 20 MB), each gzip and bzip2.
echo
printf '%-10s %11s %11s %6s\n' form small_ms large_ms ratio
"$build/bench/make_frame" 1000 1000 "$work/plain/small.img" 3 >/dev/null
"$build/bench/make_frame" 3162 3162 "$work/plain/large.img" 3 >/dev/null
for form in gz bz2; do
  for f in small large; do
    if [ "$form" = gz ]; then gzip -6 -c "$work/plain/$f.img" >"$work/z/$f.img.gz"; else
      bzip2 -9 -c "$work/plain/$f.img" >"$work/z/$f.img.bz2"; fi
  done
  s="$(best "$converter" "$work/z/small.img.$form")"
  l="$(best "$converter" "$work/z/large.img.$form")"
  printf '%-10s %11s %11s %6s\n' "$form" "$s" "$l" "$(ratio "$l" "$s")"
done

# Many small bzip2 streams: the decoder alone (a copy of one block after
# another on one core, the blocks in parallel on all) against bunzip2.
echo
# repeat FILE COUNT: the file's bytes COUNT times over, on standard output.
repeat() {
  local size chunk="$work/chunk"
  size="$(stat -c %s "$1")"
  cp "$1" "$chunk"
  while [ "$(stat -c %s "$chunk")" -lt $((1 << 20)) ]; do
    cat "$chunk" "$chunk" >"$chunk.2"
    mv "$chunk.2" "$chunk"
  done
  { while cat "$chunk"; do :; done || true; } | head -c $((size * $2))
  rm -f "$chunk"
}
head -c 1000 /dev/zero | bzip2 -9 >"$work/zeros.bz2"
printf x | bzip2 -9 >"$work/one.bz2"
repeat "$work/zeros.bz2" 65000 >"$work/z/zeros-65k.bz2"
{ cat "$work/z/p6m.cbf.bz2"; repeat "$work/one.bz2" 1000000; } >"$work/z/frame-then-1m.bz2"
repeat "$work/one.bz2" 5000000 >"$work/z/ones-5m.bz2"
small_runs=$((runs < 3 ? runs : 3))
# ms_of LINE: the milliseconds unpack_decode printed first.
ms_of() { awk '{ print $1 }' <<<"$1"; }
printf '%-22s %-9s %10s %11s %6s %s\n' "small streams" cores decoder_ms bunzip2_ms ratio verdict
for file in zeros-65k.bz2 frame-then-1m.bz2 ones-5m.bz2; do
  for cores in 1 all; do
    if [ "$cores" = 1 ]; then pin=(taskset -c 0); threads=1; else pin=(); threads="$(nproc)"; fi
    ours="$(TMPDIR="$work" "${pin[@]}" "$build/bench/unpack_decode" "$work/z/$file" "$threads" \
      "$small_runs")"
    theirs="$(TMPDIR="$work" "${pin[@]}" "$build/bench/unpack_decode" "$work/z/$file" bunzip2 \
      "$small_runs")"
    a="$(ms_of "$ours")"
    b="$(ms_of "$theirs")"
    q="$(ratio "$a" "$b")"
    verdict="met"
    if ! within "$q" 2; then verdict="missed"; fi
    if [ "$(awk '{ print $3 }' <<<"$ours")" != "$(awk '{ print $3 }' <<<"$theirs")" ]; then
      verdict="$verdict, sizes differ"
    fi
    printf '%-22s %-9s %10s %11s %6s %s\n' "$file" "$cores" "$a" "$b" "$q" "$verdict"
  done
done
