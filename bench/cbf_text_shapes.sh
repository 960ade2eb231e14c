#!/usr/bin/env bash
# Writes a sound CBF frame with COUNT repeats of one shape of CIF text
# before or after its binary section, for timing how the conversion (and
# CBFlib's parse of the text) grows with the text.
#
# usage: bench/cbf_text_shapes.sh SHAPE COUNT OUT.cbf [after|before]
#
# The frame is 64 x 48 pixels (make_frame, written by cbf_frames in
# byte-offset compression with its digest); the text goes at the end of the
# file (after) or between the data block's name and the frame's first item
# (before; a comment line near the top then repeats the image size, which
# the header reader takes from the first 2048 bytes).  Shapes, each repeated
# COUNT times:
#   tags        data names of one category        _t.iN N
#   categories  categories of one item            _cN.i N
#   grid        sqrt(COUNT) categories of sqrt(COUNT) items each
#   blocks      data blocks of one item           data_bN _b.i N
#   blockgrid   sqrt(COUNT) data blocks of sqrt(COUNT) categories each
#   saveframes  save frames of one item           save_sN _s.i N save_
#   saveitems   data names of one category in one save frame
#   looprows    rows of one two-column loop       N N
#   loopcols    columns of one loop of one row    _l.cN ... N ...
#   loops       two-column loops of one row, each its own category
#   textfields  data names with a text field      _f.iN ;text;
#   values      words of one value each in a loop of one column
#   longvalue   bytes of one value                _v.x xxxx...
#   comments    comment lines                     # comment N
#   invalid     bytes CBFlib warns about, in a comment (one message each)
#   untagged    values without a data name        vN (one message each)
#   repblocks   data names in data blocks all of one name, 100 new names in
#               each: data_x _r.iB_1 1 ... _r.iB_100 100 data_x ...
#   repframes   the same in save frames all of one name: save_s ... save_
#   reploops    values in loops all of one column, 1000 rows each:
#               loop_ _l.a 1 ... 1000 loop_ _l.a ...
#   nested      data blocks each in a save frame left open in the block
#               before, as deep as 2 COUNT + 1: save_sN _s.i N data_bN
#   sections    binary sections of one byte in a loop of one column, their
#               MIME headers of the encoding and the size
# The build folder with bench/make_frame and bench/cbf_frames is $POMRIX_BUILD
# (default: build).
set -euo pipefail

usage() {
  echo "usage: $0 SHAPE COUNT OUT.cbf [after|before]" >&2
  exit 2
}
[ $# -ge 3 ] && [ $# -le 4 ] || usage
shape="$1"
count="$2"
out="$3"
where="${4:-after}"
case "$count" in '' | *[!0-9]*) usage ;; esac
case "$where" in after | before) ;; *) usage ;; esac

build="${POMRIX_BUILD:-$(dirname "$0")/../build}"
make_frame="$build/bench/make_frame"
cbf_frames="$build/bench/cbf_frames"
for tool in "$make_frame" "$cbf_frames"; do
  [ -x "$tool" ] || { echo "$0: $tool not found (set POMRIX_BUILD)" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$make_frame" 64 48 "$work/frame.img" 1 >/dev/null
"$cbf_frames" tocbf "$work/frame.img" "$work/frame.cbf" >/dev/null

# The text of the shape, CR LF line ends as CBFlib's writer writes.
text() {
  local side
  side="$(awk -v n="$count" 'BEGIN { s = int(sqrt(n)); if (s < 1) s = 1; print s }')"
  case "$shape" in
    tags) awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "_t.i%d %d\r\n", i, i }' ;;
    categories) awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "_c%d.i %d\r\n", i, i }' ;;
    grid)
      awk -v s="$side" 'BEGIN { for (c = 1; c <= s; c++) for (i = 1; i <= s; i++)
        printf "_g%d.i%d %d\r\n", c, i, i }' ;;
    blocks) awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "data_b%d\r\n_b.i %d\r\n", i, i }' ;;
    blockgrid)
      awk -v s="$side" 'BEGIN { for (b = 1; b <= s; b++) { printf "data_g%d\r\n", b;
        for (c = 1; c <= s; c++) printf "_g%d.i %d\r\n", c, c } }' ;;
    saveframes)
      awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "save_s%d\r\n_s.i %d\r\nsave_\r\n", i, i }' ;;
    saveitems)
      awk -v n="$count" 'BEGIN { printf "save_s\r\n"; for (i = 1; i <= n; i++) printf "_s.i%d %d\r\n", i, i;
        printf "save_\r\n" }' ;;
    looprows)
      awk -v n="$count" 'BEGIN { printf "loop_\r\n_l.a\r\n_l.b\r\n"; for (i = 1; i <= n; i++) printf "%d %d\r\n", i, i }' ;;
    loopcols)
      awk -v n="$count" 'BEGIN { printf "loop_\r\n"; for (i = 1; i <= n; i++) printf "_l.c%d\r\n", i;
        for (i = 1; i <= n; i++) printf "%d\r\n", i }' ;;
    loops)
      awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "loop_\r\n_l%d.a\r\n_l%d.b\r\n1 2\r\n", i, i }' ;;
    textfields)
      awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "_f.i%d\r\n;\r\ntext %d\r\n;\r\n", i, i }' ;;
    values)
      awk -v n="$count" 'BEGIN { printf "loop_\r\n_v.a\r\n"; for (i = 1; i <= n; i++) printf "%d\r\n", i }' ;;
    longvalue)
      printf '_v.x '
      head -c "$count" /dev/zero | tr '\0' 'x'
      printf '\r\n' ;;
    comments) awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "# comment %d\r\n", i }' ;;
    invalid)
      printf '# '
      head -c "$count" /dev/zero | tr '\0' '\351'
      printf '\r\n' ;;
    untagged) awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "v%d\r\n", i }' ;;
    repblocks)
      awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) { if (i % 100 == 0) printf "data_x\r\n";
        printf "_r.i%d_%d %d\r\n", i / 100, i % 100, i } }' ;;
    repframes)
      awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) { if (i % 100 == 0) printf "save_s\r\n";
        printf "_r.i%d_%d %d\r\n", i / 100, i % 100, i; if (i % 100 == 99 || i == n - 1) printf "save_\r\n" } }' ;;
    reploops)
      awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) { if (i % 1000 == 0) printf "loop_\r\n_l.a\r\n";
        printf "%d\r\n", i % 1000 } }' ;;
    nested)
      awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++) printf "save_s%d\r\n_s.i %d\r\ndata_b%d\r\n", i, i, i }' ;;
    sections)
      printf 'loop_\r\n_s.data\r\n'
      awk -v n="$count" 'BEGIN { for (i = 1; i <= n; i++)
        printf ";\r\n--CIF-BINARY-FORMAT-SECTION--\r\nContent-Transfer-Encoding: BINARY\r\nX-Binary-Size: 1\r\n\r\n\014\032\004\325x\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n" }' ;;
    *) echo "$0: unknown shape $shape" >&2; exit 2 ;;
  esac
}

text >"$work/text"
if [ "$where" = after ]; then
  cat "$work/frame.cbf" "$work/text" >"$out"
else
  # The size repeated near the top, then the text after the block's name
  # (blocks: before it).
  first="$(head -n 1 "$work/frame.cbf" | wc -c)"
  block="$(grep -abo 'data_image_1' "$work/frame.cbf" | head -n 1 | cut -d: -f1)"
  case "$shape" in blocks | blockgrid) at="$block" ;; *) at=$((block + 14)) ;; esac
  {
    head -c "$first" "$work/frame.cbf"
    printf '# X-Binary-Size-Fastest-Dimension: 64 X-Binary-Size-Second-Dimension: 48\r\n'
    head -c "$at" "$work/frame.cbf" | tail -c +$((first + 1))
    cat "$work/text"
    tail -c +$((at + 1)) "$work/frame.cbf"
  } >"$out"
fi
