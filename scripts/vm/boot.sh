#!/usr/bin/env bash
# boot.sh IMAGE SHARED COMMAND...: boots the emulated machine that image.sh built into the folder
# IMAGE, with the host folder SHARED at the same path inside (so that a path, and Wine's Z:\ name
# of it, is the same on both sides), runs COMMAND there as root in SHARED, shows its output as it
# comes, shuts the machine down and exits with the command's own status.
#
# The machine has the host's cores, ${XSNDCONV_VM_MEMORY:-6G} of memory, its own /tmp (Wine's
# server socket cannot live on a shared folder) and no network. Its disk is used as a snapshot,
# so that no run changes the image, unless XSNDCONV_VM_WRITABLE=1. CI and the variables named in
# XSNDCONV_VM_ENV reach the command. The machine is stopped when this script ends for any reason,
# also when it is interrupted, and after ${XSNDCONV_VM_TIMEOUT:-5400} seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
image=$1
shared=$(cd "$2" && pwd)
shift 2

job=$(mktemp -d "${TMPDIR:-/tmp}/xsndconv-vm-job.XXXXXX")
qemu_pid=""
tail_pid=""
finish() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null
  [ -n "${XSNDCONV_VM_KEEP_JOB:-}" ] || rm -rf "$job"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

cp "$here/guest-init.sh" "$job/"
{
  printf 'shared=%q\n' "$shared"
  printf 'command=('
  printf '%q ' "$@"
  printf ')\n'
  for name in CI ${XSNDCONV_VM_ENV:-}; do
    [ -n "${!name+set}" ] && printf 'export %s=%q\n' "$name" "${!name}"
  done
} >"$job/job.env"
: >"$job/console.log"

# QEMU's option syntax doubles a comma inside a value.
option_path() { printf '%s' "${1//,/,,}"; }
snapshot=on
[ "${XSNDCONV_VM_WRITABLE:-}" = 1 ] && snapshot=off

# The Debian kernel runs 32-bit code; QEMU 7.2's emulation faults on the return from a 32-bit
# process's system call when SMAP is on, hence smap=off.
timeout -s KILL "${XSNDCONV_VM_TIMEOUT:-5400}" \
  qemu-system-x86_64 -accel tcg,thread=multi -cpu max,smap=off -smp "$(nproc)" -m "${XSNDCONV_VM_MEMORY:-6G}" \
  -nodefaults -display none -no-reboot -nic none \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw init=/sbin/xsndconv-init console=ttyS0 quiet loglevel=3 panic=-1" \
  -drive "file=$(option_path "$image/disk.img"),format=raw,if=virtio,snapshot=$snapshot" \
  -virtfs "local,path=$(option_path "$job"),mount_tag=job,security_model=none" \
  -virtfs "local,path=$(option_path "$shared"),mount_tag=shared,security_model=none" \
  -serial "file:$(option_path "$job/console.log")" </dev/null &
qemu_pid=$!
# The console as it comes, line by line, up to its last line once QEMU has ended.
tail -n +1 -f --pid="$qemu_pid" "$job/console.log" | stdbuf -oL tr -d '\r' &
tail_pid=$!
wait "$qemu_pid" && qemu_status=0 || qemu_status=$?
qemu_pid=""
wait "$tail_pid" || true
tail_pid=""
if [ ! -f "$job/status" ]; then
  echo "vm: the emulated machine ended (QEMU's status $qemu_status) without the command's status" >&2
  exit 1
fi
exit "$(cat "$job/status")"
