#!/usr/bin/env bash
# Every test of the project, in every configuration this machine can run. Exit status is 0 only
# when all of them pass.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Everything install-deps.sh provides is now required: a test that would skip for want of it fails.
export CI=true

# Where the 32-bit .exe runs in the emulated machine (scripts/vm/) and its image is not cached,
# the image is built beside the first stages, at low priority: most of it is downloading and
# unpacking packages. The Windows stage then waits for it (image.sh lets one run build at a time),
# shows its log, and builds it itself if this build failed.
vm_pid=""
# Under set -e a failing kill (the build has ended already) would end the trap, and with it the
# whole run, with status 1.
stop_vm_build() {
  if [ -n "$vm_pid" ]; then
    kill -TERM -- "-$vm_pid" 2>/dev/null || true
  fi
}
trap stop_vm_build EXIT
if ! python3 scripts/runs-32bit.py >/dev/null; then
  mkdir -p build
  export XSNDCONV_VM_IMAGE_LOG=$PWD/build/vm-image.log
  setsid nice -n 10 bash scripts/vm/image.sh >"$XSNDCONV_VM_IMAGE_LOG" 2>&1 </dev/null &
  vm_pid=$!
fi

for stage in native m32 windows web release sanitize fuzz; do
  script="scripts/test-$stage.sh"
  [ -f "$script" ] || continue
  echo "=== $stage ==="
  bash "$script"
done
echo "=== all tests passed ==="
