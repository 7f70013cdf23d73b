#!/usr/bin/env bash
# The main job, start to end: set up, build the tool, and run a bundled sample through it and
# back (scripts/round-trip.sh), saying in one line whether the round trip was exact.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the compiler and CMake: the test suite's packages are for scripts/test-all.sh.
bash scripts/install-deps.sh build
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native --target xsndconv -j"$jobs" >/dev/null
bash scripts/round-trip.sh build/native/converter/xsndconv
