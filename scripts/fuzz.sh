#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (in build-fuzz) and
# runs each for the given number of seconds (default 30).  Seeds: the files
# under tests/fuzz/corpus/<target>/, the inputs the library's own writers
# make, the saved regression inputs and, when present, the small outside
# fixtures.  CBFlib is built from its source with the same coverage and
# sanitizers when scripts/cbflib_source.sh can have it (else Debian's
# archive is linked, and the run says why).  Fails on any crash, leak,
# sanitizer report, timeout or memory limit; the input that did it is left
# in build-fuzz/artifacts/<target>/.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds="${1:-30}"
shift || true
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number" >&2; exit 2 ;;
esac
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(image header pck reflnlist scanbitmap spatial cbfdecode unpack)
fi

cc=clang-14
cxx=clang++-14
command -v "$cxx" >/dev/null || { cc=clang; cxx=clang++; }

build=build-fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# CBFlib is built with the fuzzers' coverage and sanitizers when its source
# can be had; else the run says why and links Debian's archive.
cbflib=(-DPOMRIX_CBFLIB_SOURCE=)
unwind=":fast_unwind_on_malloc=0"
if cbflib_source="$(scripts/cbflib_source.sh)"; then
  cbflib=(-DPOMRIX_CBFLIB_SOURCE="$cbflib_source")
  unwind=""
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_FUZZ=ON \
      -DPOMRIX_BUILD_TESTS=OFF -DPOMRIX_BUILD_BENCH=OFF \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" "${cbflib[@]}" >/dev/null
jobs="${FUZZ_JOBS:-3}"
cmake --build "$build" -j "$jobs" --target fuzz_make_seeds \
      $(printf 'fuzz_%s ' "${targets[@]}")

# The readers must run the same everywhere: no header values from outside.
# Debian's CBFlib keeps no frame pointers: the leak stacks through it are
# unwound the slow way, so that the suppressions below see its functions.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:strict_string_checks=1$unwind"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# CBFlib's parser leaks what it had built on damaged texts; see the file.
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
work="$build/work"
rm -rf "$work"
mkdir -p "$work/seeds" "$work/tmp"
export TMPDIR="$PWD/$work/tmp"
"$build/tests/fuzz/fuzz_make_seeds" "$work/seeds"

fixtures="../shared/fixtures"
# Largest input per target: the small fixtures fit the image and header
# targets; the others need far less.
declare -A max_len=([image]=600000 [header]=70000 [pck]=65536 [reflnlist]=65536
                    [scanbitmap]=16384 [spatial]=65536 [cbfdecode]=70000 [unpack]=262144)

# The time one input may take.  The slowest inputs of this build are CIF
# texts just inside the CBF reader's budget, which CBFlib, instrumented,
# parses some 50 times slower than in the release build.  Measured by
# running each shape of bench/cbf_tree_bench at the largest count the
# budget takes (within the image target's max_len), and its costliest
# random texts, through build-fuzz/tests/fuzz/fuzz_image one at a time:
# at most 30 s on a quiet machine (categories of a long shared start; 10
# to 16 s for data blocks, categories, save frames, tags and text fields),
# 52 s on one busy with builds.  Three times the quiet figure:
timeout=90

status=0
for t in "${targets[@]}"; do
  corpus="$work/corpus/$t"
  mkdir -p "$corpus" "$build/artifacts/$t"
  for seeds in "tests/fuzz/corpus/$t" "$work/seeds/$t" "tests/fuzz/regressions/$t"; do
    if [ -d "$seeds" ]; then find "$seeds" -maxdepth 1 -type f -exec cp {} "$corpus/" \; ; fi
  done
  if [ -d "$fixtures" ] && { [ "$t" = image ] || [ "$t" = header ]; }; then
    # Compressed fixtures are left out: the targets read plain files only.
    find "$fixtures" -maxdepth 1 -type f ! -name '*.gz' ! -name '*.json' ! -name '*.md' \
         -size -"${max_len[$t]}"c -exec cp {} "$corpus/" \;
  fi
  echo "== fuzz_$t for ${seconds} s"
  log="$build/artifacts/$t/fuzz.log"
  if ! "$build/tests/fuzz/fuzz_$t" "$corpus" \
        -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -max_len="${max_len[$t]}" \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" >"$log" 2>&1; then
    echo "fuzz_$t FAILED (log: $log)"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -20 || true
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$log" | tail -2 || true
done
rm -rf "$work/tmp"
exit "$status"
