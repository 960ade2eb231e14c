#!/usr/bin/env bash
# Builds the library and the converter, then converts the sample image
# examples/sample.img (a 256 x 256 unsigned 16-bit native frame with spots
# and a few saturated pixels, written with bench/make_frame) into out-filt/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-filt-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF
cmake --build build-filt-run -j "$(nproc)"
mkdir -p out-filt
rm -f out-filt/sample.jpg
build-filt-run/pomrix2jpeg -d out examples/sample.img
# The converter reports a failed image but still exits with 0.
if [ ! -s out-filt/sample.jpg ]; then
  echo "Conversion of examples/sample.img failed." >&2
  exit 1
fi
echo "JPEG written to $(pwd)/out-filt/sample.jpg"
