#!/usr/bin/env bash
# run-wine-tests.sh ARCH BUILD-FOLDER LOADER PREFIX WINEARCH: one Windows build's tests under the
# Wine loader of its width, in a Wine prefix of its own (made here the first time):
#  - its unit tests, through CTest (the build names the loader as their emulator);
#  - the end-to-end table, with Windows paths (Z:\...);
#  - the console test (tests/windows/console_check.cpp): the .exe in a console window of its own,
#    which Wine draws on an X server started here (Xvfb), read back and typed into.
# scripts/test-windows.sh runs it on this machine for each width that the kernel can run, and
# inside the emulated machine (scripts/vm/) for the i686 build where it cannot.
# XSNDCONV_WINE_TESTS picks some of "unit e2e console" (all three by default), to look into one.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1 dir=$2 wine=$3
export WINEPREFIX=$4 WINEARCH=$5
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS
stage() { echo "--- $* ($((SECONDS - started)) s)"; }

# shellcheck source=lib/first-executable.sh
source scripts/lib/first-executable.sh
# Either server serves programs of both widths; one runs for each prefix.
wineserver=$(first_executable "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver32" \
                              "$(dirname "$wine")/wineserver" "$(command -v wineserver || true)")
xvfb_pid=""
end_session() {
  [ -n "$wineserver" ] && { "$wineserver" -k 2>/dev/null || true; }
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; }
  return 0 # the script's own status stands
}
trap end_session EXIT

# One wine server for every run in the prefix (each start of a new one costs about a second). No
# Mono or Gecko: nothing here needs them, and Wine must not try to fetch them.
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
# A crash that nothing handles starts the debugger named here (Wine's own, which prints a dump of
# the process and takes about a second). The crash tests crash on purpose: with no debugger named,
# the process ends at once with the crash's status, as it would on Windows with no debugger set
# up. (WINEDEBUG has no say in this; set on every run, as older prefixes still name the debugger.)
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
  </dev/null >/dev/null 2>&1

parts=" ${XSNDCONV_WINE_TESTS:-unit e2e console} "
if [[ $parts == *" unit "* ]] && [ -f "$dir/CTestTestfile.cmake" ] && [ -d "$dir/tests" ]; then
  stage "$arch unit tests under Wine ($WINEARCH)"
  # Wine itself, rarely, fails to start a program (exit code 1, like a failed test): a test that
  # fails is run once more, and its first failure stays in the log.
  (cd "$dir" && ctest --output-on-failure --repeat until-pass:2 -j"$jobs" </dev/null)
fi

if [[ $parts == *" e2e "* ]]; then
  stage "$arch end-to-end table under Wine ($WINEARCH), Windows paths"
  python3 tests/e2e/run_e2e.py --exe "$dir/converter/xsndconv.exe" --wine "$wine" ${XSNDCONV_E2E_FILTER:+-k "$XSNDCONV_E2E_FILTER"}
fi
[[ $parts == *" console "* ]] || exit 0

stage "$arch console test under Wine ($WINEARCH): a console window of its own"
# Without a display Wine gives a new console no screen to read, and a session started without one
# keeps it so: the session so far ends here, and the console test starts its own on the display.
if [ -n "$wineserver" ]; then
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
fi
display=""
for number in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || { display=$number; break; }
done
Xvfb ":$display" -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
work=$(mktemp -d "${TMPDIR:-/tmp}/xsndconv-console-XXXXXX")
windows_path() { printf 'Z:%s' "$(cd "$1" && pwd | tr / '\\')"; }
status=0
DISPLAY=":$display" LC_ALL=C.UTF-8 "$wine" "$dir/tests/console_check.exe" \
  "$(windows_path "$dir/converter")\\xsndconv.exe" "$(windows_path "$work")" </dev/null | cat || status=$?
rm -rf "$work"
exit "$status"
