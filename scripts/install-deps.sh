#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine (run as root).
# Packages already present are left alone; without root or apt-get it only says what is missing.
#
#   install-deps.sh [all]   everything the test stages need (cross compilers, Wine, qemu, ...);
#                           where this machine runs 32-bit x86 programs (scripts/runs-32bit.py),
#                           also the 32-bit Wine (wine32, from Debian's i386 architecture), and
#                           elsewhere what builds and boots the emulated machine that runs it
#   install-deps.sh build   only what building the tool and scripts/run-sample.sh need
#   install-deps.sh bench   the heap benchmark on both widths (Google Benchmark and mimalloc for
#                           amd64 and i386); no test stage needs it
set -euo pipefail

# make is only recommended by cmake, and recommendations are not installed.
build_packages=(cmake make g++ python3)
# libclang-rt-dev holds clang's sanitizer and libFuzzer runtimes, only recommended by clang. The
# FUSE drivers and tools of exFAT, NTFS and FAT are for the cases that convert on those disks.
test_packages=(clang libclang-rt-dev googletest libgtest-dev libbenchmark-dev
               g++-multilib qemu-user g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64
               sox ffmpeg faketime time tmux valgrind libmimalloc-dev xvfb acl
               emscripten chromium
               exfat-fuse exfatprogs ntfs-3g fusefat dosfstools)
# The 32-bit libraries come from Debian's i386 architecture, installed beside the amd64 ones;
# qemu-user because cmake/toolchain-m32.cmake names the emulator its tests run under.
bench_packages=(libbenchmark-dev libmimalloc-dev g++-multilib qemu-user
                libbenchmark-dev:i386 libmimalloc-dev:i386)

case "${1:-all}" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${build_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "usage: $0 [build|all|bench]" >&2
    exit 2
    ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

install() { # packages...
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "install-deps: cannot install (${missing[*]}): not root or no apt-get" >&2
    return 0
  fi
  echo "install-deps: installing ${missing[*]}"
  echo "install-deps: (should another package manager hold the lock, as a fresh machine's first upgrades do, this waits for it up to 15 minutes)"
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  # A fresh machine often runs its first upgrades at boot: wait for their lock rather than fail.
  local wait=(-o DPkg::Lock::Timeout=900)
  apt-get "${wait[@]}" update -qq
  apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install "${packages[@]}"

# The 32-bit Wine runs the i686 .exe only where the kernel runs 32-bit x86 programs; elsewhere it
# would install but never start, and the i686 .exe runs in an emulated machine instead, which
# scripts/vm/image.sh builds with debootstrap and QEMU boots.
if [ "${1:-all}" = all ]; then
  if python3 "$(dirname "$0")/runs-32bit.py" >/dev/null; then
    # libfaketime's 32-bit library, for the time-stamp cases run under faketime by 32-bit Wine.
    install wine32:i386 libfaketime:i386
  else
    install qemu-system-x86 debootstrap e2fsprogs
  fi
fi
