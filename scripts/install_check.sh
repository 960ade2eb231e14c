#!/usr/bin/env bash
# Installs the library, its helper program and the converter into a fresh
# prefix (given at configure time, as the README shows), removes the build
# tree, and builds a host program of another project from the installed
# prefix alone, through pkg-config and through the CMake package, each way
# once naming the headers as "Cimage.h" and once as <pomrix/Cimage.h>. The
# package's version as pkg-config and the CMake package's version file give
# it must be the installed converter's.
# Each host, run from a folder of its own, must read the sample frame and,
# when the outside fixtures are there, a CBF frame with CBFlib's parse in
# the installed helper (no "in this process" warning), as must the
# installed converter.
#
# Then the installation is moved, as users move one: installed a second
# time elsewhere with "cmake --install --prefix OTHER" (the first prefix
# still there, so that a host silently built against it would show), and
# the first prefix copied and removed. The installed pkg-config files must
# name neither the configure-time prefix nor a library by its path on this
# machine; hosts are built against the other prefix and against the copy
# (through pkg-config and the CMake package) and read the same frames.
# A host finds the helper of a moved installation only beside its own
# program (<bin>/../libexec/pomrix): the hosts of the copy are run from its
# bin folder, as is its converter.
# Usage: scripts/install_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
src="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
other="$work/other"
copy="$work/copy"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF \
  -DPOMRIX_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" "${launcher[@]}" >/dev/null
cmake --build "$work/build" -j "$(nproc)"
cmake --install "$work/build" >/dev/null
cmake --install "$work/build" --prefix "$other" >/dev/null
rm -rf "$work/build"

fail=0
# pc_of PREFIX: the pomrix.pc installed under PREFIX.
pc_of() {
  local pc
  pc="$(find "$1" -name pomrix.pc -print -quit)"
  [ -n "$pc" ] || { echo "install_check: no pomrix.pc installed in $1" >&2; exit 1; }
  echo "$pc"
}
# pc_sound PC: the file names no prefix of this run's and no library by
# a path (every word of Libs is -L${libdir}, an -l flag or -pthread).
pc_sound() {
  local word
  if grep -q "$work" "$1"; then
    echo "install_check: $1 names an installation's folder:"
    grep -n "$work" "$1"
    fail=1
  fi
  for word in $(sed -n 's/^Libs: *//p' "$1"); do
    case "$word" in
      '-L${libdir}' | -l* | -pthread) ;;
      *)
        echo "install_check: $1 names a library by its path: $word"
        fail=1
        ;;
    esac
  done
}
# pc_flags PREFIX: pkg-config's flags for the installation under PREFIX.
pc_flags() { PKG_CONFIG_PATH="$(dirname "$(pc_of "$1")")" pkg-config --cflags --libs pomrix; }
# build_hosts PREFIX DIR: the host program built against PREFIX, through
# pkg-config (DIR/host-pc) and through the CMake package (DIR/host-cmake),
# as host_program ("Cimage.h") and host_program_prefixed (<pomrix/Cimage.h>).
build_hosts() {
  mkdir -p "$2/host-pc" "$2/host-cmake"
  # shellcheck disable=SC2046
  g++ -std=c++17 -o "$2/host-pc/host_program" tests/install/host_program.cpp $(pc_flags "$1")
  # shellcheck disable=SC2046
  g++ -std=c++17 -DPOMRIX_HOST_PREFIXED_INCLUDE -o "$2/host-pc/host_program_prefixed" \
    tests/install/host_program.cpp $(pc_flags "$1")
  cmake -S tests/install -B "$2/host-cmake/build" -DCMAKE_PREFIX_PATH="$1" >/dev/null
  cmake --build "$2/host-cmake/build" >/dev/null
}
# versions_agree PREFIX DIR: the version pkg-config gives for PREFIX, the
# one the CMake package's version file gave the host built in DIR, and the
# one PREFIX's converter names in its first line are one.
versions_agree() {
  local pc cmake out banner
  pc="$(PKG_CONFIG_PATH="$(dirname "$(pc_of "$1")")" pkg-config --modversion pomrix)"
  cmake="$(cat "$2/host-cmake/build/pomrix_version.txt")"
  out="$(cd "$work/run" && "$1/bin/pomrix2jpeg" -d "$work/run" "$src/examples/sample.img")" || true
  banner="${out%%$'\n'*}"
  if [ -z "$pc" ] || [ "$pc" != "$cmake" ] || [ "$banner" != "pomrix2jpeg $pc - Pomrix image to JPEG converter" ]; then
    echo "install_check: the versions of $1 differ: pkg-config '$pc', CMake package '$cmake'," \
      "converter '$banner'"
    fail=1
  else
    echo "install_check: version $pc of $1 in pkg-config, the CMake package and the converter: ok"
  fi
}

pc_sound "$(pc_of "$prefix")"
pc_sound "$(pc_of "$other")"
flags="$(pc_flags "$other")"
if grep -q "$prefix" <<<"$flags" || ! grep -q "$other/" <<<"$flags"; then
  echo "install_check: pkg-config's flags of the other prefix are not its own: $flags"
  fail=1
fi
build_hosts "$prefix" "$work/first"
build_hosts "$other" "$work/second"

mkdir -p "$work/run"
versions_agree "$prefix" "$work/first"
frames=("$src/examples/sample.img")
cbf="$src/../shared/fixtures/cbf_192.cbf"
if [ -f "$cbf" ]; then
  frames+=("$cbf")
else
  echo "install_check: no outside fixtures; the CBF frame is left out"
fi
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
check "host built through pkg-config" "$work/first/host-pc/host_program" "${frames[@]}"
check "host built through pkg-config, <pomrix/Cimage.h>" \
  "$work/first/host-pc/host_program_prefixed" "${frames[@]}"
check "host built through the CMake package" "$work/first/host-cmake/build/host_program" "${frames[@]}"
check "host built through the CMake package, <pomrix/Cimage.h>" \
  "$work/first/host-cmake/build/host_program_prefixed" "${frames[@]}"
check "installed converter" "$prefix/bin/pomrix2jpeg" -d "$work/run" "${frames[@]}"
# The second installation's hosts are run from its bin folder, where they
# find its own helper (the configured folder, the first prefix's, is
# still there and would serve them elsewhere).
cp "$work/second/host-pc/host_program" "$other/bin/host_pc"
cp "$work/second/host-pc/host_program_prefixed" "$other/bin/host_pc_prefixed"
cp "$work/second/host-cmake/build/host_program" "$other/bin/host_cmake"
cp "$work/second/host-cmake/build/host_program_prefixed" "$other/bin/host_cmake_prefixed"
check "host built through pkg-config against --prefix elsewhere" "$other/bin/host_pc" "${frames[@]}"
check "host built through pkg-config against --prefix elsewhere, <pomrix/Cimage.h>" \
  "$other/bin/host_pc_prefixed" "${frames[@]}"
check "host built through the CMake package against --prefix elsewhere" "$other/bin/host_cmake" \
  "${frames[@]}"
check "host built through the CMake package against --prefix elsewhere, <pomrix/Cimage.h>" \
  "$other/bin/host_cmake_prefixed" "${frames[@]}"
check "converter installed with --prefix elsewhere" "$other/bin/pomrix2jpeg" -d "$work/run" "${frames[@]}"

# A copied prefix, the original gone: hosts built against the copy alone.
cp -a "$prefix" "$copy"
rm -rf "$prefix" "$work/first"
pc_sound "$(pc_of "$copy")"
build_hosts "$copy" "$work/third"
versions_agree "$copy" "$work/third"
cp "$work/third/host-pc/host_program" "$copy/bin/host_pc"
cp "$work/third/host-pc/host_program_prefixed" "$copy/bin/host_pc_prefixed"
cp "$work/third/host-cmake/build/host_program" "$copy/bin/host_cmake"
cp "$work/third/host-cmake/build/host_program_prefixed" "$copy/bin/host_cmake_prefixed"
check "host built through pkg-config against a copied prefix" "$copy/bin/host_pc" "${frames[@]}"
check "host built through pkg-config against a copied prefix, <pomrix/Cimage.h>" \
  "$copy/bin/host_pc_prefixed" "${frames[@]}"
check "host built through the CMake package against a copied prefix" "$copy/bin/host_cmake" \
  "${frames[@]}"
check "host built through the CMake package against a copied prefix, <pomrix/Cimage.h>" \
  "$copy/bin/host_cmake_prefixed" "${frames[@]}"
check "converter of a copied prefix" "$copy/bin/pomrix2jpeg" -d "$work/run" "${frames[@]}"
exit "$fail"
