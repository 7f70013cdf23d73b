"""End-to-end cases: conversions on the file systems that sounds are carried on.

exFAT, NTFS and FAT keep no owners or modes of their own: their drivers show one owner and one
mode for every file, and refuse to change them (EPERM, or ENOSYS where a driver has no such call).
A conversion there must not fail for a step that gives the new file attributes that the file
system cannot keep. Each file system is made on an image inside the case's folder, attached to a
loop device whose node the case makes in that folder too, and mounted there: through the FUSE
drivers as a disk shared with Windows is mounted for everyone (allow_other), and through the
kernel's own drivers, where this kernel has them, as a desktop mounts a stick for its user and as
an fstab line for everyone does.
Imported by e2e_cases after the memory cases.
"""
import contextlib
import fcntl
import os
import pwd
import shutil
import stat
import subprocess

import e2e_cases as base
from e2e_cases import case, listing, read, write
from e2e_replace_cases import NATIVE_ONLY, as_unprivileged_user, patterned_wave

LOOP_CTL_GET_FREE = 0x4C82
LOOP_MAJOR = 7


@contextlib.contextmanager
def loop_device(folder, image):
    """A loop device holding `image`, by a node made in `folder`; yields the node's path, or a
    SetUpSkip where no loop device can be had here."""
    node = os.path.join(folder, "loop")
    # Another program may take the free device between the question and the attach: ask again.
    for _ in range(5):
        try:
            control = os.open("/dev/loop-control", os.O_RDWR)
            try:
                number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
            finally:
                os.close(control)
            os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(LOOP_MAJOR, number))
        except OSError as error:
            yield base.SetUpSkip(f"skip: no loop device here: {error}")
            return
        attached = subprocess.run(["losetup", node, image], capture_output=True, text=True)
        if attached.returncode == 0:
            break
        os.remove(node)
    else:
        yield base.SetUpSkip(f"skip: cannot attach a loop device: {attached.stderr.strip()}")
        return
    try:
        yield node
    finally:
        subprocess.run(["losetup", "-d", node], capture_output=True)
        os.remove(node)


class FileSystem:
    def __init__(self, name, package, make, mount, kernel=None, user=True):
        self.name = name
        self.package = package  # the Debian package of its tools, as scripts/install-deps.sh names it
        self.make = make  # the command that makes it on an image, the image's path appended
        self.mount = mount  # the command that mounts it, the device and the mount point appended
        self.kernel = kernel  # the kernel's name for it, for the kernel's own drivers
        self.user = user  # a user converts there; else root, as no one else may enter


NOBODY = 65534
FILE_SYSTEMS = [
    FileSystem("exFAT through FUSE, for everyone", "exfat-fuse", ["mkfs.exfat"],
               ["mount.exfat-fuse", "-o", "allow_other"]),
    FileSystem("NTFS through FUSE (ntfs-3g), for everyone", "ntfs-3g", ["mkfs.ntfs", "-F", "-Q"],
               ["ntfs-3g", "-o", "allow_other"]),
    FileSystem("FAT through FUSE (fusefat)", "fusefat", ["mkfs.vfat"], ["fusefat", "-o", "rw+"], user=False),
    FileSystem("vfat, as a desktop mounts it for its user", "dosfstools", ["mkfs.vfat"],
               ["mount", "-t", "vfat", "-o", f"uid={NOBODY},gid={NOBODY},fmask=0133,dmask=0022"], kernel="vfat"),
    FileSystem("vfat, as an fstab line mounts it for everyone", "dosfstools", ["mkfs.vfat"],
               ["mount", "-t", "vfat", "-o", "umask=000"], kernel="vfat"),
    FileSystem("exfat, as a desktop mounts it for its user", "exfatprogs", ["mkfs.exfat"],
               ["mount", "-t", "exfat", "-o", f"uid={NOBODY},gid={NOBODY},fmask=0133,dmask=0022"], kernel="exfat"),
    FileSystem("exfat, as an fstab line mounts it for everyone", "exfatprogs", ["mkfs.exfat"],
               ["mount", "-t", "exfat", "-o", "umask=000"], kernel="exfat"),
    FileSystem("ntfs3, as a desktop mounts it for its user", "ntfs-3g", ["mkfs.ntfs", "-F", "-Q"],
               ["mount", "-t", "ntfs3", "-o", f"uid={NOBODY},gid={NOBODY},fmask=0133,dmask=0022"], kernel="ntfs3"),
    FileSystem("ntfs3, as an fstab line mounts it for everyone", "ntfs-3g", ["mkfs.ntfs", "-F", "-Q"],
               ["mount", "-t", "ntfs3", "-o", "umask=000"], kernel="ntfs3"),
]


def kernel_has(name):
    """Whether this kernel mounts `name` itself (loading its module, where it may)."""
    def listed():
        with open("/proc/filesystems", encoding="ascii") as f:
            return any(line.split()[-1] == name for line in f if line.strip())
    if listed():
        return True
    if shutil.which("modprobe") is None:
        return False
    subprocess.run(["modprobe", "-q", name], capture_output=True)
    return listed()


@contextlib.contextmanager
def mounted(folder, fs):
    """`fs` made on a 32 MiB image in `folder` and mounted at folder/disk; yields the mount
    point, or a skip."""
    if fs.kernel is not None and not kernel_has(fs.kernel):
        yield f"skip: this kernel has no {fs.kernel} driver"
        return
    for program in (fs.make[0], fs.mount[0]):
        if shutil.which(program) is None:
            yield base.missing_tool(fs.package, f" ({program})")
            return
    image = os.path.join(folder, "disk.img")
    with open(image, "wb") as f:
        f.truncate(32 * 1024 * 1024)
    made = subprocess.run(fs.make + [image], capture_output=True, text=True)
    assert made.returncode == 0, f"{fs.make[0]}: {made.stderr}"
    point = os.path.join(folder, "disk")
    os.mkdir(point)
    with loop_device(folder, image) as device:
        if base.is_skip(device):
            yield device
            return
        result = subprocess.run(fs.mount + [device, point], capture_output=True, text=True)
        if result.returncode != 0:
            yield base.SetUpSkip(f"skip: cannot mount {fs.name}: {result.stderr.strip()}")
            return
        try:
            yield point
        finally:
            subprocess.run(["umount", point], capture_output=True)
            if os.path.ismount(point):
                subprocess.run(["umount", "-l", point], capture_output=True)


@case
def conversions_on_file_systems_without_owners_or_modes_succeed(runner, folder):
    # A user converts both ways on each file system, to a new output and over an old one; on
    # FUSE FAT, which no one else may enter, root does.
    # Catches: a conversion failed because the new file could not be given the replaced file's
    # owner, mode or ACL (or made private) where every file has the same fixed ones: "Cannot
    # open/create" for a new output, "Cannot write" over an old one.
    if runner.windows:
        return NATIVE_ONLY
    if os.geteuid() != 0:
        return base.SetUpSkip("skip: mounting a file system needs root")
    os.chmod(folder, 0o755)
    wav = patterned_wave(30000)
    ran = []
    for fs in FILE_SYSTEMS:
        where = os.path.join(folder, f"fs{FILE_SYSTEMS.index(fs)}")
        os.mkdir(where)
        os.chmod(where, 0o755)
        with mounted(where, fs) as disk:
            if base.is_skip(disk):
                if fs.kernel is None:
                    return disk
                continue
            ran.append(fs.name)
            wrapper = ()
            if fs.user:
                wrapper = as_unprivileged_user(runner, where)
                if base.is_skip(wrapper):
                    return wrapper
            wav_path = os.path.join(disk, "tone.wav")
            xsnd_path = os.path.join(disk, "tone._xsnd")
            back = os.path.join(disk, "back", "tone.wav")
            os.mkdir(os.path.dirname(back))
            write(wav_path, wav)
            for old in (False, True):
                step = f"{fs.name}, {'over an old output' if old else 'a new output'}"
                code, shown = runner.run([wav_path], wrapper=wrapper)
                assert (code, shown) == (0, b""), (step, "wrapping", code, shown)
                base.check_wrapped(read(xsnd_path), wav, 3750)
                # The FUSE FAT driver cannot rewrite a file; the tool replaces one by a rename.
                copy = os.path.join(os.path.dirname(back), "tone._xsnd")
                if os.path.exists(copy):
                    os.remove(copy)
                shutil.copyfile(xsnd_path, copy)
                code, shown = runner.run([copy], wrapper=wrapper)
                assert (code, shown) == (0, b""), (step, "unwrapping", code, shown)
                assert read(back) == wav, step
                assert listing(disk) == ["back", "tone._xsnd", "tone.wav"], (step, listing(disk))
                assert listing(os.path.dirname(back)) == ["tone._xsnd", "tone.wav"], (step, listing(os.path.dirname(back)))
    assert ran, "no file system could be mounted"
    return None
