#!/usr/bin/env bash
# The emulated machine that runs the 32-bit Windows program where this kernel runs no 32-bit code:
# a Debian 12 x86_64 system whose own kernel (which does run 32-bit code) QEMU boots under
# software emulation, with the 32-bit Wine, the tools the end-to-end table uses, and a Wine prefix
# of the 32-bit width made at its first boot.
#
# Built once (11-20 min for the system, 7-9 min for the first boot) into a folder of the cache,
# named after a hash of this file, so that a changed recipe builds a new one and later runs reuse
# it: ${XSNDCONV_VM_CACHE:-/var/cache/xsndconv-vm}/<hash>/ holds vmlinuz, initrd.img and disk.img.
# Prints that folder, and nothing else, on standard output: callers take it with $(...). Every
# tool's own output goes to standard error or a log. Older folders of the cache are removed once a
# new one is complete. Two runs at once build it once: the second waits for the first.
#
# The packages come from the Debian package source this machine's apt uses, read from apt's own
# configuration. Needs root, debootstrap, qemu-system-x86 and e2fsprogs (install-deps.sh).
set -euo pipefail
# Standard output is kept for the folder's name (descriptor 3); whatever a tool prints on its own
# standard output (mke2fs -d names every file it copies, even with -q) goes to standard error.
exec 3>&1 1>&2
here=$(cd "$(dirname "$0")" && pwd)
cache=${XSNDCONV_VM_CACHE:-/var/cache/xsndconv-vm}
key=$(sha256sum "$here/image.sh" | cut -c1-16)
image=$cache/$key

say() { echo "vm-image: $*" >&2; }

if [ -f "$image/ready" ]; then
  echo "$image" >&3
  exit 0
fi
mkdir -p "$cache"
exec 9>"$cache/lock"
if ! flock -n 9; then
  say "another run is building the emulated machine; waiting for it"
  flock 9
fi
if [ -f "$image/ready" ]; then  # built by another run while this one waited
  echo "$image" >&3
  exit 0
fi

suite=bookworm
# What the system holds beyond a minimal Debian: the kernel, the 32-bit Wine (wine32 is an i386
# package; libfaketime too, for the 32-bit process the time-stamp cases run under faketime), and
# what the unit tests (ctest), the end-to-end table (python3, sox, ffmpeg, faketime, tmux) and the
# console test (an X server for Wine's console window) use.
packages=(linux-image-amd64 kmod procps iproute2 wine wine32:i386 libfaketime:i386 faketime
          python3 sox ffmpeg tmux acl cmake xvfb xauth)

work=$cache/$key.partial
root=$work/root
mounted=()
unmount_all() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}
trap unmount_all EXIT
# Interrupted, it still unmounts what it bound into the system it was building.
trap 'exit 130' INT
trap 'exit 143' TERM HUP
bind() { mount --bind "$1" "$2"; mounted+=("$2"); }

# The Debian sources of this machine's apt, each as "site suite component", for this suite and
# its updates and security suites.
debian_sources() {
  apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT) $(TARGET_OF)' |
    awk -v s="$suite" '$4 == "deb" && ($2 == s || index($2, s "-") == 1) { print $1, $2, $3 }' | sort -u
}
[ -n "$(debian_sources)" ] || apt-get -o DPkg::Lock::Timeout=900 update -qq
mirror=$(debian_sources | awk -v s="$suite" '$2 == s { print $1; exit }')
if [ -z "$mirror" ]; then
  say "apt knows no source of Debian $suite; cannot build the emulated machine"
  exit 1
fi

rm -rf "$work"
mkdir -p "$root"
start=$SECONDS
say "building the emulated machine's system in $work (from $mirror; once, 11-20 min)"
debootstrap --variant=minbase --arch=amd64 "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -20 "$work/debootstrap.log" >&2
  exit 1
}
debian_sources | awk '{ print "deb", $1, $2, $3 }' >"$root/etc/apt/sources.list"
# apt's own settings for reaching those sources (a proxy, a snapshot's dates), as on this machine.
apt-config dump | grep -E '^Acquire::(http|https|ftp|Check-Valid-Until|Check-Date|Retries)[ :]' \
  >"$root/etc/apt/apt.conf.d/00host" || true
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"  # no service starts in the chroot
chmod 755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
bind /proc "$root/proc"
bind /sys "$root/sys"
bind /dev "$root/dev"
chroot "$root" dpkg --add-architecture i386
chroot "$root" apt-get update -qq
# A maintainer script that runs a 32-bit program fails here; the first boot configures it.
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends \
  "${packages[@]}" >"$work/packages.log" 2>&1 || say "some packages are left to configure at the first boot"
chroot "$root" apt-get clean
unmount_all
rm -f "$root/usr/sbin/policy-rc.d"
rm -rf "$root"/var/lib/apt/lists/*
echo xsndconv-vm >"$root/etc/hostname"

# The machine's first process: mounts the job folder that QEMU shares and runs the job's own
# start script from it (scripts/vm/guest-init.sh), so that a changed job needs no new system.
# The initramfs has already moved its /proc, /sys and /run into the new root.
cat >"$root/sbin/xsndconv-init" <<'INIT'
#!/bin/sh
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /run || mount -t tmpfs tmpfs /run
modprobe 9pnet_virtio
modprobe 9p
mkdir -p /run/job
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 job /run/job
exec /bin/bash /run/job/guest-init.sh
INIT
chmod 755 "$root/sbin/xsndconv-init"

cp "$root"/boot/vmlinuz-* "$work/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/initrd.img"
say "making the disk image"
mke2fs -q -t ext4 -L xsndconv-vm -d "$root" "$work/disk.img" 12G
rm -rf "$root"
say "system built in $((SECONDS - start)) s"

# The first boot: the packages left unconfigured, and the Wine prefix the tests run in.
cat >"$work/first-boot.sh" <<'FIRST'
set -e
export DEBIAN_FRONTEND=noninteractive
dpkg --configure -a
export WINEPREFIX=/var/lib/xsndconv/wineprefix32 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$WINEPREFIX")"
/usr/lib/wine/wine wineboot --init </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w 2>/dev/null || /usr/lib/wine/wineserver32 -w 2>/dev/null || true
test -f "$WINEPREFIX/system.reg"
FIRST
say "first boot: the Wine prefix (7-9 min)"
XSNDCONV_VM_WRITABLE=1 bash "$here/boot.sh" "$work" "$work" bash "$work/first-boot.sh"
touch "$work/ready"
for old in "$cache"/*; do
  [ -d "$old" ] && [ "$old" != "$work" ] && rm -rf "$old"
done
mv "$work" "$image"
say "emulated machine ready in $((SECONDS - start)) s: $image"
echo "$image" >&3
