#!/usr/bin/env python3
"""Packs a folder into a release archive whose bytes depend only on the folder's content.

    release_archive.py ARCHIVE FOLDER

ARCHIVE ends in .zip or .tar.gz; FOLDER (what `cmake --install` put into a staging prefix)
becomes the archive's one top folder, under its own name. Nothing of the machine or the moment
gets in: the entries come sorted by path; every one is dated SOURCE_DATE_EPOCH (in UTC; the
release script sets it to the commit's date); a directory or a file that anyone may execute has
mode 0755, any other file 0644; owner and group are 0 without names; the gzip header carries no
name and no date. The zip archive lists files only, as Windows tools expect; the tar archive also
lists the directories, so that they are made with the modes above.
"""
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile

# The earliest date a zip entry can carry.
ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value.isdigit():
        raise SystemExit("release_archive: SOURCE_DATE_EPOCH must be set to whole seconds since 1970"
                         f" (it is {value!r})")
    return int(value)


def entries(folder):
    """(name in the archive, path on disk, is a directory, mode) for the folder and all it holds,
    sorted by name."""
    top = os.path.basename(os.path.normpath(folder))
    found = [(top, folder, True, 0o755)]
    for parent, directories, files in os.walk(folder):
        for name in directories + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            if not (stat.S_ISDIR(info.st_mode) or stat.S_ISREG(info.st_mode)):
                raise SystemExit(f"release_archive: {path} is neither a file nor a directory")
            executable = stat.S_ISDIR(info.st_mode) or info.st_mode & 0o111
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            found.append((f"{top}/{relative}", path, stat.S_ISDIR(info.st_mode), 0o755 if executable else 0o644))
    return sorted(found)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def zip_date(epoch):
    """The date a zip entry holds for `epoch`: a zip entry counts seconds in twos, so an odd
    second is rounded down here, where it shows, rather than by the zip module."""
    year, month, day, hour, minute, second = time.gmtime(epoch)[:6]
    return max(ZIP_EPOCH, (year, month, day, hour, minute, second - second % 2))


def write_zip(target, folder, epoch):
    date = zip_date(epoch)
    with zipfile.ZipFile(target, "w") as archive:
        for name, path, is_directory, mode in entries(folder):
            if is_directory:
                continue
            info = zipfile.ZipInfo(name, date_time=date)
            info.create_system = 3  # Unix, so that unzip applies the mode
            info.external_attr = (stat.S_IFREG | mode) << 16
            archive.writestr(info, read(path), compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)


def write_tar_gz(target, folder, epoch):
    with gzip.GzipFile(filename="", mode="wb", fileobj=target, compresslevel=9, mtime=0) as packed:
        with tarfile.open(fileobj=packed, mode="w", format=tarfile.USTAR_FORMAT) as archive:
            for name, path, is_directory, mode in entries(folder):
                info = tarfile.TarInfo(name)
                info.mtime = epoch
                info.mode = mode
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                if is_directory:
                    info.type = tarfile.DIRTYPE
                    archive.addfile(info)
                else:
                    data = read(path)
                    info.size = len(data)
                    archive.addfile(info, io.BytesIO(data))


def main():
    if len(sys.argv) != 3:
        print("usage: release_archive.py ARCHIVE.zip|ARCHIVE.tar.gz FOLDER", file=sys.stderr)
        return 2
    archive, folder = sys.argv[1:]
    if not os.path.isdir(folder):
        print(f"release_archive: {folder} is not a folder", file=sys.stderr)
        return 1
    writers = {".zip": write_zip, ".tar.gz": write_tar_gz}
    writer = next((w for ending, w in writers.items() if archive.endswith(ending)), None)
    if writer is None:
        print(f"release_archive: {archive}: the name must end in .zip or .tar.gz", file=sys.stderr)
        return 2
    epoch = source_date_epoch()
    # Written beside the archive and renamed at the end: a stopped run leaves no archive that
    # looks complete.
    with open(archive + ".part", "wb") as target:
        writer(target, folder, epoch)
    os.replace(archive + ".part", archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())
