# The first process of the emulated machine (boot.sh), started from the job folder that the host
# shares: sets up what a booted system has, mounts the host's shared folder at its host path, runs
# the job's command with the console as its output, leaves its status in the job folder and
# switches the machine off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
# Output as it comes, not in blocks, through the pipe below.
export PYTHONUNBUFFERED=1
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
ip link set lo up
. /run/job/job.env
mkdir -p "$shared"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose shared "$shared"
# Through a pipe, as on a CI machine: a program whose output is a terminal behaves otherwise (Wine
# gives it a console of the terminal's).
(cd "$shared" && exec "${command[@]}") </dev/null 2>&1 | cat >/dev/console
echo "${PIPESTATUS[0]}" >/run/job/status
sync
umount "$shared" /run/job 2>/dev/null
echo o >/proc/sysrq-trigger
sleep 60
