#!/usr/bin/env bash
# The release of scripts/release.sh, built twice and compared byte for byte, then installed:
#  1. in build/, where the Windows stage built and tested build/win64 and build/win32 and the web
#     stage build/web (reused here, so that the archives are checked to hold the .exe files and
#     the WebAssembly module they tested), into build/dist;
#  2. from a copy of the sources in another folder (build/rebuild/elsewhere/xsndconv), in new
#     build folders, with the clock seven hours ahead (faketime), another umask and another time
#     zone, into that copy's dist/.
# Every archive and SHA256SUMS must be the same bytes twice, and `sha256sum -c SHA256SUMS` must
# accept both sets; each archive is listed and its entries checked (tests/release/check_archive.py).
# Then `cmake --install` of the Linux build into a temporary prefix must put bin/xsndconv and
# share/doc/xsndconv/README.md there and nothing else, and the installed tool must take the
# bundled sample through a round trip (scripts/round-trip.sh). Last, the end-to-end table runs on
# that Linux program, as the Windows stage runs it on the .exe files that the archives hold.
#
# Missing cross compilers or faketime are named in a SKIPPED line (a failure with CI=true, where
# scripts/install-deps.sh has installed them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS
stage() { echo "--- $* ($((SECONDS - started)) s)"; }
skip() {
  if [ "${CI:-}" = true ]; then
    echo "test-release: FAILED: $* (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  echo "test-release: SKIPPED: $*"
  skipped=1
}
skipped=0

for compiler in x86_64-w64-mingw32-g++ i686-w64-mingw32-g++; do
  if ! command -v "$compiler" >/dev/null && ! command -v "$compiler-posix" >/dev/null; then
    skip "the release: $compiler is not installed"
    exit 0
  fi
done

if ! command -v emcc >/dev/null; then
  skip "the release: emcc is not installed (package emscripten)"
  exit 0
fi

version=$(sed -n 's/^project(xsndconv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
archives=("xsndconv-$version-win64.zip" "xsndconv-$version-win32.zip" "xsndconv-$version-linux-x86_64.tar.gz"
          "xsndconv-$version-web.zip")
# Both builds are of one commit, so both take its date; the copy of the sources has no git history.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

# --- the first build, beside the tested ones --------------------------------------------------
stage "release in build/"
rm -rf build/dist
RELEASE_BUILD_DIR=build DIST_DIR=build/dist bash scripts/release.sh
(cd build/dist && sha256sum -c --strict SHA256SUMS)

stage "the archives hold the programs of build/"
for flavour in win64 win32 linux-x86_64 web; do
  case $flavour in
    linux-*) program=build/linux/converter/xsndconv archive="build/dist/xsndconv-$version-$flavour.tar.gz" ;;
    web) program=build/web/web/page/xsndconv.wasm archive="build/dist/xsndconv-$version-web.zip" ;;
    *) program=build/$flavour/converter/xsndconv.exe archive="build/dist/xsndconv-$version-$flavour.zip" ;;
  esac
  python3 tests/release/check_archive.py "$archive" --flavour "$flavour" --epoch "$SOURCE_DATE_EPOCH" \
    --sha256 "$(sha256sum "$program" | cut -d' ' -f1)"
done
# The Linux program carries its own C++ runtime: the C library and its loader are all it may ask
# of the system.
needs=$(readelf -d build/linux/converter/xsndconv | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for needed in $needs; do
  case $needed in
    libc.so.6 | ld-linux-x86-64.so.2) ;;
    *) echo "test-release: build/linux/converter/xsndconv needs $needed (only the C library was expected)" >&2
       exit 1 ;;
  esac
done
# The README tells users which files to fetch; it must name this version's.
for archive in "${archives[@]}"; do
  grep -q "$archive" README.md || { echo "test-release: README.md does not name $archive" >&2; exit 1; }
done

# --- the second build: other folders, another time of day -------------------------------------
if ! command -v faketime >/dev/null; then
  skip "the second build at another time and the comparison: faketime is not installed (package faketime)"
else
  copy=build/rebuild/elsewhere/xsndconv
  stage "release again in $copy, from new build folders, with the clock 7 hours ahead"
  rm -rf build/rebuild
  mkdir -p "$copy"
  tar --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$copy"
  (cd "$copy" && umask 027 && TZ=Asia/Tokyo faketime -f +7h bash scripts/release.sh)
  (cd "$copy/dist" && sha256sum -c --strict SHA256SUMS)
  for file in "${archives[@]}" SHA256SUMS; do
    if ! cmp "build/dist/$file" "$copy/dist/$file"; then
      echo "test-release: $file differs between the two builds: the release is not reproducible" >&2
      exit 1
    fi
  done
  echo "test-release: both builds gave the same bytes: ${archives[*]} SHA256SUMS"
  rm -rf build/rebuild
fi

# --- cmake --install ---------------------------------------------------------------------------
stage "cmake --install of build/linux into a temporary prefix"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/xsndconv-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install build/linux --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -mindepth 1 \( -type f -printf '%P %m\n' \) -o \( ! -type d -printf '%P (not a file)\n' \) | sort)
expected=$'bin/xsndconv 755\nshare/doc/xsndconv/README.md 644'
if [ "$installed" != "$expected" ]; then
  printf 'test-release: cmake --install put there:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
  exit 1
fi
cmp README.md "$prefix/share/doc/xsndconv/README.md"
bash scripts/round-trip.sh "$prefix/bin/xsndconv"

# --- the end-to-end table on the released Linux program -----------------------------------------
# The test stages run it on their own builds; this is the Release build that the archive holds,
# with the C++ runtime linked in. The file-call shim is built here, so that this stage needs no
# other.
stage "the end-to-end table on build/linux/converter/xsndconv"
shim_dir=$(mktemp -d "${TMPDIR:-/tmp}/xsndconv-shim.XXXXXX")
trap 'rm -rf "$prefix" "$shim_dir"' EXIT
cc -O2 -shared -fPIC -o "$shim_dir/file_call_shim.so" tests/e2e/shim/file_call_shim.c -ldl
python3 tests/e2e/run_e2e.py --exe build/linux/converter/xsndconv --shim "$shim_dir/file_call_shim.so" </dev/null

stage "done"
if [ "$skipped" = 1 ]; then
  echo "test-release: passed, but with SKIPPED parts"
else
  echo "test-release: the release rebuilds byte for byte and installs"
fi
