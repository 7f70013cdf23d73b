#!/usr/bin/env bash
# The string heap against glibc and mimalloc, as one markdown table (bench/heap-table.py), for
# 64-bit or 32-bit addresses: installs what it needs (install-deps.sh bench), builds a Release
# benchmark program of that width and runs it natively, with mimalloc preloaded as the process's
# allocator as a second mimalloc column (heap-table.py --preloaded). Not a test stage.
#
#   bench-heap.sh [64|32] [heap-table.py options...]
# Output: build/bench (64) or build/bench-m32 (32).
set -euo pipefail
cd "$(dirname "$0")/.."
width=${1:-64}
[ $# -gt 0 ] && shift
case "$width" in
  64) out=build/bench toolchain=() ;;
  32) out=build/bench-m32 toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-m32.cmake) ;;
  *)
    echo "usage: $0 [64|32] [heap-table.py options...]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh bench
cmake -S . -B "$out" --no-warn-unused-cli "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DVE_BUILD_TESTS=OFF -DVE_BUILD_BENCH=ON >/dev/null
cmake --build "$out" -j2 >/dev/null
python3 bench/heap-table.py --program "$out/bench/bench_stringheap_mimalloc" --preloaded "$@"
