#!/usr/bin/env bash
# Builds the library, its helper program and a host of two threads with
# ThreadSanitizer (only what that host needs), and has both threads read,
# in turn, a native frame, its .Z (zcat), the .Z named .gz (left to
# gunzip) and, when the outside fixtures are there, a CBF frame (through
# the helper): every frame read, the compressed ones with the pixels of the
# plain one, both threads alike, the programs started plainly (the keeper
# does not run under the tool), and no report of the tool's.
# Usage: scripts/tsan_check.sh [build-dir]   (POMRIX_JOBS: build jobs, default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build="${1:-build-tsan}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=ON -DPOMRIX_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${POMRIX_JOBS:-$(nproc)}" --target pomrix_test_read pomrix_cbfparse
tool="$(cd "$build" && pwd)/tests/support/tools/pomrix_test_read"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp examples/sample.img "$work/frame.img"
compress -c "$work/frame.img" >"$work/frame.img.Z"
cp "$work/frame.img.Z" "$work/frame_Z.img.gz"
frames=("$work/frame.img" "$work/frame.img.Z" "$work/frame_Z.img.gz")
cbf="$PWD/../shared/fixtures/cbf_192.cbf"
if [ -f "$cbf" ]; then
  frames+=("$cbf")
else
  echo "tsan_check: no outside fixtures; the CBF frame is left out"
fi

status=0
out="$(cd "$work" && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  "$tool" --threads 2 --way "${frames[@]}" 2>"$work/stderr")" ||
  status=$?
fail=0
say() {
  echo "tsan_check: $*"
  fail=1
}
[ "$status" -eq 0 ] || say "the host ended with status $status"
if grep -q "ThreadSanitizer" "$work/stderr"; then say "ThreadSanitizer reported:"; cat "$work/stderr"; fi
grep -qx "way: plain" <<<"$out" || say "the programs did not start plainly"
plain="$(grep "^$work/frame.img: " <<<"$out" | head -1 | sed 's/^[^:]*: //')"
[ -n "$plain" ] || say "the plain frame was not read"
for f in "${frames[@]}"; do
  lines="$(grep -c "^$f: " <<<"$out" || true)"
  [ "$lines" -eq 2 ] || say "$f: $lines results, not one a thread"
  distinct="$(grep "^$f: " <<<"$out" | sort -u | wc -l)"
  [ "$distinct" -eq 1 ] || say "$f: the threads read it differently"
  if grep -q "^$f: not read" <<<"$out"; then say "$f was not read"; fi
done
for f in "$work/frame.img.Z" "$work/frame_Z.img.gz"; do
  got="$(grep "^$f: " <<<"$out" | head -1 | sed 's/^[^:]*: //')"
  [ "$got" = "$plain" ] || say "$f: \"$got\", where the plain frame gives \"$plain\""
done
if [ "$fail" -ne 0 ]; then
  echo "$out"
  exit 1
fi
echo "tsan_check: ${#frames[@]} frames read in two threads, no report"
