#!/usr/bin/env bash
# Builds the library and the converter.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMRIX_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"
