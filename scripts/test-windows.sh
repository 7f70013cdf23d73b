#!/usr/bin/env bash
# Windows: the tool cross-built with mingw-w64 for x86_64 and i686 (warnings as errors, linked
# statically, the unit tests with it), then each .exe run under a Wine of its own width, in a Wine
# prefix of its own: the unit tests and the shared end-to-end table, with Windows paths (Z:\...).
#  - x86_64: Debian's wine64, on every machine.
#  - i686: Debian's 32-bit Wine (wine32, an i386 package), which runs only where the kernel runs
#    32-bit x86 programs (scripts/runs-32bit.py tells; scripts/install-deps.sh installs wine32
#    there and only there). Elsewhere the i686 .exe and its unit tests are built and checked, and
#    one SKIPPED line names the kernel.
# Both .exe files have their header flags, manifest, icon and version resource read back. The
# release stage (scripts/test-release.sh) packs the .exe files tested here.
# Whatever cannot run on this machine is named in a SKIPPED line, and the exit status is 0 unless
# something that ran failed; but under CI=true a skip for want of a package that
# scripts/install-deps.sh installs fails the stage. A kernel without 32-bit support is the host's
# own property, not a missing package: it never fails the stage.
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
# For a property of the host that no package changes: never fails the stage.
skip_host() {
  skipped+=("$*")
  echo "test-windows: SKIPPED: $*"
}
# For want of a package: fails the stage under CI=true, where install-deps.sh has installed it.
skip() {
  skip_host "$@"
  [ "${CI:-}" = true ] && failed_skips+=("$*")
  return 0
}
stage() { echo "--- $* ($((SECONDS - started)) s)"; }

have_mingw() { command -v "$1-w64-mingw32-g++" >/dev/null 2>&1 || command -v "$1-w64-mingw32-g++-posix" >/dev/null 2>&1; }

# The Wine loaders, one for each width. Debian's wine64 puts the 64-bit loader outside PATH, and
# wine32 its 32-bit one (/usr/lib/wine/wine); the plain `wine` wrapper picks by itself, and
# needs the 32-bit part even for a 64-bit program, so neither test uses it.
first_executable() {
  local candidate
  for candidate in "$@"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
}
wine64=$(first_executable "$(dpkg -L wine64 2>/dev/null | grep -m1 '/wine64$' || true)" "$(command -v wine64 || true)")
wine32=$(first_executable "$(dpkg -L wine32:i386 2>/dev/null | grep -m1 '/wine$' || true)")
# Either server serves programs of both widths; one runs for each prefix.
wineserver_for() { first_executable "$(dirname "$1")/wineserver64" "$(dirname "$1")/wineserver32" "$(dirname "$1")/wineserver" "$(command -v wineserver || true)"; }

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

wineserver=""
end_wine_session() {
  [ -n "$wineserver" ] && { "$wineserver" -k 2>/dev/null || true; }
  wineserver=""
}
trap end_wine_session EXIT

# start_wine_session loader prefix winearch: a prefix of the loader's width, made once (the first
# start of Wine fills it, several seconds), and one wine server for every run in it (each start
# of a new one costs about a second), ended by end_wine_session. No Mono or Gecko: nothing here
# needs them, and Wine must not try to fetch them.
start_wine_session() {
  local wine=$1
  export WINEPREFIX=$2 WINEARCH=$3
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver=$(wineserver_for "$wine")
  # A server of this prefix left running by an interrupted earlier run would keep the old one.
  [ -n "$wineserver" ] && { "$wineserver" -k 2>/dev/null || true; }
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    stage "making the Wine prefix $WINEPREFIX ($WINEARCH)"
    "$wine" wineboot --init >/dev/null 2>&1 || true
  fi
  if [ -n "$wineserver" ]; then
    "$wineserver" -w
    "$wineserver" -p
  fi
  # The first program started also starts Wine's own services, which keep its standard output
  # open: started here, they hold /dev/null instead of a pipe that ctest would wait on forever.
  "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
  # A crash that nothing handles starts the debugger named here (Wine's own, which prints a
  # dump of the process and takes about a second). The crash tests crash on purpose: with no
  # debugger named, the process ends at once with the crash's status, as it would on Windows
  # with no debugger set up. (WINEDEBUG has no say in this; set on every run, as older prefixes
  # still name the debugger.)
  "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
    </dev/null >/dev/null 2>&1
}

# run_under_wine arch build-folder loader prefix winearch: the unit tests and the end-to-end
# table, run against the build's .exe under the loader.
run_under_wine() {
  local arch=$1 dir=$2 wine=$3
  start_wine_session "$wine" "$4" "$5"
  if [ "$have_gtest_sources" = 1 ]; then
    stage "$arch unit tests under Wine ($WINEARCH)"
    # Wine itself, rarely, fails to start a program (exit code 1, like a failed test): a test
    # that fails is run once more, and its first failure stays in the log.
    (cd "$dir" && ctest --output-on-failure --repeat until-pass:2 -j"$jobs" </dev/null)
  fi
  stage "$arch end-to-end table under Wine ($WINEARCH), Windows paths"
  python3 tests/e2e/run_e2e.py --exe "$dir/converter/xsndconv.exe" --wine "$wine"
  end_wine_session
}

# --- the 64-bit .exe ----------------------------------------------------------------------------
if ! have_mingw x86_64; then
  skip "the 64-bit Windows build, its unit tests and the Wine runs: x86_64-w64-mingw32-g++ is not installed (package g++-mingw-w64-x86-64)"
else
  build_and_check x86_64 "$out/win64" "$wine64"
  if [ -z "$wine64" ]; then
    skip "running the x86_64 .exe under Wine (unit tests and end-to-end table): the wine64 loader is not installed (package wine64)"
  else
    run_under_wine x86_64 "$out/win64" "$wine64" "$root/$out/wineprefix" win64
  fi
fi

# --- the 32-bit .exe ----------------------------------------------------------------------------
if ! have_mingw i686; then
  skip "the 32-bit Windows build, its unit tests and the Wine runs: i686-w64-mingw32-g++ is not installed (package g++-mingw-w64-i686)"
else
  why32=$(python3 scripts/runs-32bit.py) && runs32=0 || runs32=$?
  # The loader is named as the tests' emulator only where it can start.
  emulator32=""
  [ "$runs32" = 0 ] && emulator32=$wine32
  build_and_check i686 "$out/win32" "$emulator32"
  if [ "$runs32" = 1 ]; then
    skip_host "running the i686 .exe under 32-bit Wine (unit tests and end-to-end table): $why32"
  elif [ "$runs32" != 0 ]; then
    skip "running the i686 .exe under 32-bit Wine (unit tests and end-to-end table): $why32"
  elif [ -z "$wine32" ]; then
    skip "running the i686 .exe under 32-bit Wine (unit tests and end-to-end table): the 32-bit Wine loader is not installed (package wine32:i386)"
  else
    run_under_wine i686 "$out/win32" "$wine32" "$root/$out/wineprefix32" win32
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
