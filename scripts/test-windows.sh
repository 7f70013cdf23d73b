#!/usr/bin/env bash
# Windows: the tool cross-built with mingw-w64 for x86_64 and i686 (warnings as errors, linked
# statically, the unit tests and the console test with it), then each .exe run under a Wine of
# its own width, in a Wine prefix of its own, by scripts/run-wine-tests.sh: the unit tests, the
# shared end-to-end table with Windows paths (Z:\...), and the console test.
#  - x86_64: Debian's wine64, on this machine.
#  - i686: Debian's 32-bit Wine (wine32, an i386 package). Where the kernel runs 32-bit x86
#    programs (scripts/runs-32bit.py tells), on this machine, with the wine32 that
#    scripts/install-deps.sh installs there. Elsewhere in an emulated x86_64 machine whose own
#    kernel runs them (scripts/vm/: QEMU booting Debian 12, built once and cached); where that
#    cannot be set up, the stage fails with the reason.
# Both .exe files have their header flags, manifest, icon and version resource read back. The
# release stage (scripts/test-release.sh) packs the .exe files tested here.
# Whatever cannot run on this machine is named in a SKIPPED line, and the exit status is 0 unless
# something that ran failed; but under CI=true a skip for want of a package that
# scripts/install-deps.sh installs fails the stage.
#
# Outputs: build/win64/converter/xsndconv.exe and build/win32/converter/xsndconv.exe (another
# folder than build/ with WIN_BUILD_DIR=folder).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${WIN_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS

skipped=()
failed_skips=()
# For want of a package: fails the stage under CI=true, where install-deps.sh has installed it.
skip() {
  skipped+=("$*")
  echo "test-windows: SKIPPED: $*"
  [ "${CI:-}" = true ] && failed_skips+=("$*")
  return 0
}
stage() { echo "--- $* ($((SECONDS - started)) s)"; }

have_mingw() { command -v "$1-w64-mingw32-g++" >/dev/null 2>&1 || command -v "$1-w64-mingw32-g++-posix" >/dev/null 2>&1; }

# The Wine loaders, one for each width. Debian's wine64 puts the 64-bit loader outside PATH, and
# wine32 its 32-bit one (/usr/lib/wine/wine); the plain `wine` wrapper picks by itself, and
# needs the 32-bit part even for a 64-bit program, so neither test uses it.
# shellcheck source=lib/first-executable.sh
source scripts/lib/first-executable.sh
# packaged PACKAGE NAME: every path of the package that ends in /NAME, one a line (folders too).
packaged() { dpkg -L "$1" 2>/dev/null | grep "/$2\$" || true; }
mapfile -t wine64_paths < <(packaged wine64 wine64)
mapfile -t wine32_paths < <(packaged wine32:i386 wine)
wine64=$(first_executable "${wine64_paths[@]}" "$(command -v wine64 || true)")
wine32=$(first_executable "${wine32_paths[@]}")
# The 32-bit loader and the prefix inside the emulated machine (scripts/vm/image.sh).
guest_wine32=/usr/lib/wine/wine
guest_prefix32=/var/lib/xsndconv/wineprefix32

have_gtest_sources=0
[ -f /usr/src/googletest/CMakeLists.txt ] && have_gtest_sources=1

# --- one width: the build, its check, and its runs under Wine ---------------------------------
# build_and_check arch build-folder loader: configures and builds (with the unit tests when their
# sources are there, and the loader as the emulator that runs them), then reads the .exe back.
build_and_check() {
  local arch=$1 dir=$2 wine=$3 args=()
  stage "$dir: $arch-w64-mingw32"
  if [ "$have_gtest_sources" = 1 ]; then
    args+=(-DVE_BUILD_TESTS=ON -DVE_GTEST_FROM_SOURCE=ON)
  else
    args+=(-DVE_BUILD_TESTS=OFF)
    skip "the $arch unit tests: no GoogleTest sources in /usr/src/googletest (package googletest)"
  fi
  [ -n "$wine" ] && args+=(-DCMAKE_CROSSCOMPILING_EMULATOR="$wine")
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DVE_WERROR=ON "${args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  python3 tests/windows/pe_resources.py "$dir/converter/xsndconv.exe" --machine "$arch"
}

# --- the 64-bit .exe ----------------------------------------------------------------------------
if ! have_mingw x86_64; then
  skip "the 64-bit Windows build, its unit tests and the Wine runs: x86_64-w64-mingw32-g++ is not installed (package g++-mingw-w64-x86-64)"
else
  build_and_check x86_64 "$out/win64" "$wine64"
  if [ -z "$wine64" ]; then
    skip "running the x86_64 .exe under Wine (unit tests and end-to-end table): the wine64 loader is not installed (package wine64)"
  else
    bash scripts/run-wine-tests.sh x86_64 "$out/win64" "$wine64" "$root/$out/wineprefix" win64
  fi
fi

# --- the 32-bit .exe ----------------------------------------------------------------------------
if ! have_mingw i686; then
  skip "the 32-bit Windows build, its unit tests and the Wine runs: i686-w64-mingw32-g++ is not installed (package g++-mingw-w64-i686)"
else
  why32=$(python3 scripts/runs-32bit.py) && runs32=0 || runs32=$?
  if [ "$runs32" = 0 ]; then
    # The loader is named as the tests' emulator only where it is installed.
    build_and_check i686 "$out/win32" "$wine32"
    if [ -z "$wine32" ]; then
      skip "running the i686 .exe under 32-bit Wine (unit tests, end-to-end table, console): the 32-bit Wine loader is not installed (package wine32:i386)"
    else
      bash scripts/run-wine-tests.sh i686 "$out/win32" "$wine32" "$root/$out/wineprefix32" win32
    fi
  else
    # This kernel runs no 32-bit code: the same tests run in an emulated x86_64 machine whose
    # kernel does, with this folder shared at the same path (so the build folder must lie in it).
    echo "test-windows: $why32; the i686 .exe runs in the emulated machine (scripts/vm/)"
    case "$(cd "$out" 2>/dev/null && pwd || echo "$root/$out")/" in
      "$root"/*) ;;
      *) echo "test-windows: FAILED: the emulated machine sees only $root; the build folder $out lies outside it" >&2
         exit 1 ;;
    esac
    build_and_check i686 "$out/win32" "$guest_wine32"
    stage "the emulated machine (built once, then cached; see docs/windows.md)"
    image_built=0
    image=$(bash scripts/vm/image.sh) && image_built=1
    if [ -s "${XSNDCONV_VM_IMAGE_LOG:-}" ]; then
      echo "test-windows: the emulated machine's build, started by scripts/test-all.sh beside the earlier stages:"
      sed 's/^/  /' "$XSNDCONV_VM_IMAGE_LOG"
    fi
    if [ "$image_built" != 1 ]; then
      echo "test-windows: FAILED: the emulated machine for the i686 .exe could not be set up (above)" >&2
      exit 1
    fi
    for part in vmlinuz initrd.img disk.img; do
      if [ ! -f "$image/$part" ]; then
        echo "test-windows: FAILED: scripts/vm/image.sh named \"$image\" as the emulated machine's folder, but it holds no $part" >&2
        exit 1
      fi
    done
    stage "i686 tests in the emulated machine ($image)"
    # Emulated, a large conversion takes minutes, not seconds.
    XSNDCONV_E2E_RUN_TIMEOUT=900 XSNDCONV_VM_ENV=XSNDCONV_E2E_RUN_TIMEOUT \
      bash scripts/vm/boot.sh "$image" "$root" \
      bash scripts/run-wine-tests.sh i686 "$out/win32" "$guest_wine32" "$guest_prefix32" win32
  fi
fi

stage "done"
if [ ${#failed_skips[@]} -gt 0 ]; then
  echo "test-windows: FAILED: CI=true, and these were skipped for want of what scripts/install-deps.sh installs:" >&2
  printf '  - %s\n' "${failed_skips[@]}" >&2
  exit 1
elif [ ${#skipped[@]} -gt 0 ]; then
  echo "test-windows: passed, but SKIPPED:"
  printf '  - %s\n' "${skipped[@]}"
else
  echo "test-windows: all Windows builds and runs passed"
fi
