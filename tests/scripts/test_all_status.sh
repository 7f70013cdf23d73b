#!/usr/bin/env bash
# scripts/test-all.sh ends with status 0 when every stage passed and 1 when one failed, also on a
# machine where it starts building the emulated machine's image beside the stages (and that build
# has ended by the time the stages have). The set-up, the stages, the 32-bit check and the image
# build are stubs in a copy of the scripts folder; nothing is installed or built.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/test-all-status.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts/vm"
cp "$project/scripts/test-all.sh" "$tmp/scripts/"
printf 'exit 0\n' >"$tmp/scripts/install-deps.sh"
printf 'exit 0\n' >"$tmp/scripts/vm/image.sh"
fail() { echo "test_all_status: FAILED: $*" >&2; exit 1; }

for needs_vm in 0 1; do
  printf 'import sys\nsys.exit(%s)\n' "$needs_vm" >"$tmp/scripts/runs-32bit.py"
  for failing in "" native; do
    for stage in native m32 windows web release sanitize fuzz; do
      if [ "$stage" = "$failing" ]; then status=1; else status=0; fi
      printf 'sleep 0.2\nexit %s\n' "$status" >"$tmp/scripts/test-$stage.sh"
    done
    status=0
    bash "$tmp/scripts/test-all.sh" >"$tmp/out" 2>&1 </dev/null || status=$?
    expected=0
    [ -n "$failing" ] && expected=1
    [ "$status" = "$expected" ] || { cat "$tmp/out" >&2; fail "image build started: $needs_vm, failing stage: ${failing:-none}: status $status, expected $expected"; }
  done
done
echo "test_all_status: passed"
