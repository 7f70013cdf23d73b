#!/usr/bin/env bash
# The release, from one command:
#   dist/xsndconv-<version>-win64.zip          64-bit Windows (x86_64-w64-mingw32)
#   dist/xsndconv-<version>-win32.zip          32-bit Windows (i686-w64-mingw32)
#   dist/xsndconv-<version>-linux-x86_64.tar.gz
#   dist/xsndconv-<version>-web.zip            the page of web/ with the tool as WebAssembly
#   dist/SHA256SUMS                            their SHA-256 sums: `sha256sum -c SHA256SUMS`
# Each is a Release build of the tool that `cmake --install` puts into a folder named like its
# archive (xsndconv.exe and README.txt for Windows; bin/xsndconv and share/doc/xsndconv/README.md
# for Linux; the page's files, built with Emscripten, for the web), packed by
# scripts/release_archive.py. The version is project(VERSION) in
# CMakeLists.txt.
#
# Reproducible: one commit gives the same bytes whatever folder it is built in and whenever, on
# a machine with the same packages (Debian 12 set up by scripts/install-deps.sh). The archives'
# entries are dated SOURCE_DATE_EPOCH, which is the commit's date (git log -1 --format=%ct)
# unless it is set already; outside a git checkout it must be set.
#
# RELEASE_BUILD_DIR=folder builds in folder/win64, folder/win32, folder/linux and folder/web
# instead of build/... (win64 and win32 are the folders scripts/test-windows.sh builds and tests,
# web the one scripts/test-web.sh does);
# DIST_DIR=folder writes elsewhere than dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${RELEASE_BUILD_DIR:-build}
dist=${DIST_DIR:-dist}
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(xsndconv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project version in CMakeLists.txt" >&2; exit 1; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || [ -z "$SOURCE_DATE_EPOCH" ]; then
    echo "release: not a git checkout; set SOURCE_DATE_EPOCH to the commit's date in seconds since 1970" >&2
    exit 1
  fi
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "release: note: the work tree has uncommitted changes; the archives are not those of commit $(git -C "$root" rev-parse --short HEAD)"
  fi
fi
export SOURCE_DATE_EPOCH
# Flags and compilers from the environment would make other binaries than the release's.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS RCFLAGS
export TZ=UTC LC_ALL=C

archives=()
release() { # build-folder archive-flavour archive-ending cmake-arguments...
  local dir="$out/$1" name="xsndconv-$version-$2" ending=$3
  shift 3
  local args=(-DCMAKE_BUILD_TYPE=Release -DVE_WERROR=ON -DVE_SANITIZE=OFF -DVE_FUZZ=OFF "$@")
  # A folder of the test stages keeps its tests; a new one builds none.
  [ -f "$dir/CMakeCache.txt" ] || args+=(-DVE_BUILD_TESTS=OFF)
  cmake -S . -B "$dir" "${args[@]}" >/dev/null
  cmake --build "$dir" --target xsndconv -j"$jobs" >/dev/null
  rm -rf "$dir/release"
  cmake --install "$dir" --prefix "$root/$dir/release/$name" >/dev/null
  python3 scripts/release_archive.py "$dist/$name.$ending" "$dir/release/$name"
  archives+=("$name.$ending")
  echo "release: $dist/$name.$ending"
}

mkdir -p "$dist"
release win64 win64 zip -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake"
release win32 win32 zip -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake"
# The C++ runtime goes into the binary (every Release build links it in: converter/CMakeLists.txt),
# so that it runs on other distributions as well; only the C library is left to the system.
release linux linux-x86_64 tar.gz

# The page: the folder that web/CMakeLists.txt fills, each file readable by all whatever the umask
# (emcc makes the .wasm executable).
web_dir="$out/web" web_name="xsndconv-$version-web"
web_args=(-DCMAKE_BUILD_TYPE=Release -DVE_WERROR=ON -DVE_BUILD_TESTS=OFF
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-emscripten.cmake")
cmake -S . -B "$web_dir" "${web_args[@]}" >/dev/null
cmake --build "$web_dir" --target xsndconv -j"$jobs" >/dev/null
rm -rf "$web_dir/release"
mkdir -p "$web_dir/release/$web_name"
install -m 0644 "$web_dir"/web/page/* "$web_dir/release/$web_name/"
python3 scripts/release_archive.py "$dist/$web_name.zip" "$web_dir/release/$web_name"
archives+=("$web_name.zip")
echo "release: $dist/$web_name.zip"

(cd "$dist" && sha256sum "${archives[@]}" >SHA256SUMS.part && mv SHA256SUMS.part SHA256SUMS)
echo "release: $dist/SHA256SUMS (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
sed 's/^/  /' "$dist/SHA256SUMS"
