#!/usr/bin/env bash
# Builds the library and the converter, then converts the sample image
# examples/sample.img (a 256 x 256 unsigned 16-bit native frame with spots,
# a few of them saturated, written with bench/make_frame) into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"
mkdir -p out
rm -f out/sample.jpg
# The converter's exit status is 1 when any image it was given failed.
if ! build/pomrix2jpeg -d out examples/sample.img; then
  echo "Conversion of examples/sample.img failed." >&2
  exit 1
fi
echo "JPEG written to $(pwd)/out/sample.jpg"
