#!/usr/bin/env bash
# Writes a compressed image whose unpacked copy is large: a sound 64 x 48
# native frame followed by SIZE_MB megabytes (MiB) of zero bytes, compressed
# with gzip, bzip2 or compress. The frame itself reads as a normal image;
# what follows it only makes the unpacked copy grow. The zeros are streamed
# into the compressor, so nothing of their size is written to disk.
#
# usage: bench/make_bomb.sh gz|bz2|Z SIZE_MB OUT [MAKE_FRAME]
#
# MAKE_FRAME is the frame generator (default: build/bench/make_frame of this
# checkout, built with -DPOMRIX_BUILD_BENCH=ON).
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 gz|bz2|Z SIZE_MB OUT [MAKE_FRAME]" >&2
  exit 2
fi
format="$1"
size_mb="$2"
out="$3"
make_frame="${4:-$(cd "$(dirname "$0")/.." && pwd)/build/bench/make_frame}"

case "$format" in
  gz) compressor=(gzip -c) ;;
  bz2) compressor=(bzip2 -c) ;;
  Z) compressor=(compress -c) ;;
  *)
    echo "$0: format must be gz, bz2 or Z" >&2
    exit 2
    ;;
esac
case "$size_mb" in
  '' | *[!0-9]*)
    echo "$0: SIZE_MB must be a whole number" >&2
    exit 2
    ;;
esac
if [ ! -x "$make_frame" ]; then
  echo "$0: frame generator $make_frame not found" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$make_frame" 64 48 "$work/frame.img" 1 >/dev/null
{
  cat "$work/frame.img"
  head -c "$((size_mb * 1048576))" /dev/zero
} | "${compressor[@]}" >"$out"
