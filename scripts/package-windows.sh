#!/usr/bin/env bash
# Release packages for Windows users: builds both .exe files (Release, linked statically, into
# the folders scripts/test-windows.sh uses) and writes
#   dist/xsndconv-<version>-win64.zip   (x86_64)
#   dist/xsndconv-<version>-win32.zip   (i686)
# each holding a folder xsndconv-<version>-win64 (or -win32) with xsndconv.exe and README.txt,
# the plain-text guide of docs/windows-guide.txt with Windows line ends. The version is the
# project's, from CMakeLists.txt.
#
# WIN_BUILD_DIR=folder builds elsewhere than build/; DIST_DIR=folder writes elsewhere than dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${WIN_BUILD_DIR:-build}
dist=${DIST_DIR:-dist}
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(xsndconv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no project version in CMakeLists.txt" >&2; exit 1; }

mkdir -p "$dist"
for pair in x86_64:win64 i686:win32; do
  arch=${pair%%:*}
  flavour=${pair##*:}
  dir="$out/$flavour"
  # Configured as the test stage configures it; what is cached already (its tests) stays.
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVE_WERROR=ON >/dev/null
  cmake --build "$dir" --target xsndconv -j"$jobs" >/dev/null
  name="xsndconv-$version-$flavour"
  python3 - "$dir/converter/xsndconv.exe" docs/windows-guide.txt "$version" "$name" "$dist/$name.zip" <<'PYTHON'
import sys, zipfile

exe, guide, version, name, archive = sys.argv[1:]
with open(guide, encoding="ascii") as f:
    text = f.read().replace("@VERSION@", version)
# Notepad on older Windows shows LF-only text as one long line.
text = text.replace("\r\n", "\n").replace("\n", "\r\n")
with zipfile.ZipFile(archive + ".part", "w", compression=zipfile.ZIP_DEFLATED) as z:
    z.write(exe, f"{name}/xsndconv.exe")
    z.writestr(zipfile.ZipInfo(f"{name}/README.txt", date_time=zipfile.ZipInfo.from_file(exe).date_time),
               text.encode("ascii"), compress_type=zipfile.ZIP_DEFLATED)
PYTHON
  mv "$dist/$name.zip.part" "$dist/$name.zip"
  echo "package-windows: $dist/$name.zip"
done
