#!/usr/bin/env bash
# The page (web/) in a real browser: builds the tool for the web with Debian's Emscripten
# (build/web) and natively (build/web-native), installs playwright-core and axe-core from
# tests/web's lockfile, checks the page's store of file bytes and its zip writer in node
# (tests/web/store_test.mjs, tests/web/zip_test.mjs) and runs tests/web/run_web.mjs, which serves
# the page on 127.0.0.1 and drives Debian's chromium headless through the table of files, comparing
# each with the native tool, and through the table of what the page does around the conversions.
#
# Missing emscripten, chromium or faketime are named in a SKIPPED line (a failure with CI=true,
# where scripts/install-deps.sh has installed them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=2

for program in emcc chromium faketime node npm; do
  if ! command -v "$program" >/dev/null; then
    if [ "${CI:-}" = true ]; then
      echo "test-web: FAILED: $program is not installed (scripts/install-deps.sh installs it)" >&2
      exit 1
    fi
    echo "test-web: SKIPPED: $program is not installed"
    exit 0
  fi
done

echo "--- the module and the page (build/web)"
cmake -S . -B build/web -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-emscripten.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVE_BUILD_TESTS=OFF -DVE_WERROR=ON >/dev/null
cmake --build build/web -j"$jobs" >/dev/null

echo "--- the native tool (build/web-native)"
cmake -S . -B build/web-native -DCMAKE_BUILD_TYPE=Release -DVE_BUILD_TESTS=OFF -DVE_WERROR=ON >/dev/null
cmake --build build/web-native --target xsndconv -j"$jobs" >/dev/null

echo "--- playwright-core and axe-core from tests/web/package-lock.json"
(cd tests/web && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)

echo "--- the page's store of file bytes and its zip writer in node"
node tests/web/store_test.mjs
node tests/web/zip_test.mjs

echo "--- the page in chromium"
node tests/web/run_web.mjs build/web/web/page build/web-native/converter/xsndconv
