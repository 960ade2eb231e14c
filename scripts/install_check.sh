#!/usr/bin/env bash
# Installs the library, its helper program and the converter into a fresh
# prefix (given at configure time, as the README shows), removes the build
# tree, and builds a host program of another project from the installed
# prefix alone, once through pkg-config and once through the CMake package.
# Each host, run from a folder of its own, must read the sample frame and,
# when the outside fixtures are there, a CBF frame with CBFlib's parse in
# the installed helper (no "in this process" warning), as must the
# installed converter.
# Usage: scripts/install_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
src="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF \
  -DPOMRIX_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" "${launcher[@]}" >/dev/null
cmake --build "$work/build" -j "$(nproc)"
cmake --install "$work/build" >/dev/null
rm -rf "$work/build"

pc="$(find "$prefix" -name pomrix.pc -print -quit)"
[ -n "$pc" ] || { echo "install_check: no pomrix.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
mkdir -p "$work/host-pc" "$work/host-cmake" "$work/run"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/host-pc/host_program" tests/install/host_program.cpp \
  $(pkg-config --cflags --libs pomrix)
cmake -S tests/install -B "$work/host-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host-cmake/build" >/dev/null

frames=("$src/examples/sample.img")
cbf="$src/../shared/fixtures/cbf_192.cbf"
if [ -f "$cbf" ]; then
  frames+=("$cbf")
else
  echo "install_check: no outside fixtures; the CBF frame is left out"
fi
fail=0
check() {
  local what="$1"
  shift
  local out
  if ! out="$(cd "$work/run" && env -u POMRIX_LIBEXECDIR "$@" 2>&1)"; then
    echo "install_check: $what failed:"
    echo "$out"
    fail=1
  elif grep -q "in this process" <<<"$out"; then
    echo "install_check: $what did not find the installed helper:"
    echo "$out"
    fail=1
  else
    echo "install_check: $what: ok"
  fi
}
check "host built through pkg-config" "$work/host-pc/host_program" "${frames[@]}"
check "host built through the CMake package" "$work/host-cmake/build/host_program" "${frames[@]}"
check "installed converter" "$prefix/bin/pomrix2jpeg" -d "$work/run" "${frames[@]}"
exit "$fail"
