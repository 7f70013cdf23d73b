#!/usr/bin/env bash
# Every test of the project, in every configuration this machine can run. Exit status is 0 only
# when all of them pass.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Everything install-deps.sh provides is now required: a test that would skip for want of it fails.
export CI=true

for stage in native m32 windows web release sanitize fuzz; do
  script="scripts/test-$stage.sh"
  [ -f "$script" ] || continue
  echo "=== $stage ==="
  bash "$script"
done
echo "=== all tests passed ==="
