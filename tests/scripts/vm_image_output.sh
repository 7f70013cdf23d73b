#!/usr/bin/env bash
# scripts/vm/image.sh with an empty cache must print the image's folder and nothing else on
# standard output, whatever its tools print there: scripts/test-windows.sh takes that output as
# the folder it boots. The heavy tools (debootstrap, chroot, mount, mke2fs, apt, QEMU's boot) are
# stubs that build an empty system and each print a line of their own to standard output, as
# mke2fs -d does. Everything happens in a temporary folder; nothing is mounted.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vm-image-output.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/vm" "$tmp/bin"
cp "$project/scripts/vm/image.sh" "$tmp/vm/image.sh"

stub() { # name body
  printf '#!/usr/bin/env bash\necho "%s: noise on standard output"\n%s\n' "$1" "$2" >"$tmp/bin/$1"
  chmod 755 "$tmp/bin/$1"
}
stub debootstrap 'args=("$@"); root=${args[-2]}
mkdir -p "$root/boot" "$root/etc/apt/apt.conf.d" "$root/usr/sbin" "$root/sbin" "$root/var/lib/apt/lists"
touch "$root/boot/vmlinuz-6.1" "$root/boot/initrd.img-6.1"'
stub chroot ''
stub mount ''
stub umount ''
stub apt-config 'echo "Acquire::http::Proxy \"http://proxy.invalid\";"'
stub apt-get '[ "$1" = indextargets ] && echo "http://deb.invalid/debian bookworm main deb"; exit 0'
stub mke2fs 'for arg; do case $arg in */disk.img) echo "Creating regular file $arg"; : >"$arg" ;; esac; done'
printf '#!/usr/bin/env bash\necho "boot: noise on standard output"\necho "boot: noise on standard error" >&2\n' >"$tmp/vm/boot.sh"

export XSNDCONV_VM_CACHE=$tmp/cache
export PATH=$tmp/bin:$PATH
fail() { echo "vm_image_output: FAILED: $*" >&2; exit 1; }

for run in building cached; do
  out=$(bash "$tmp/vm/image.sh" 2>"$tmp/stderr") || { cat "$tmp/stderr" >&2; fail "image.sh failed ($run)"; }
  folder=$(printf '%s\n' "$XSNDCONV_VM_CACHE"/*/)
  folder=${folder%/}
  [ "$out" = "$folder" ] || fail "($run) standard output was not just the folder $folder:
$out"
  [ -f "$out/disk.img" ] && [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.img" ] || fail "($run) $out lacks the image's files"
done
echo "vm_image_output: passed"
