#!/usr/bin/env python3
"""Checks a release archive written by scripts/release.sh and lists what it holds.

    check_archive.py ARCHIVE --flavour win64|win32|linux-x86_64|web --sha256 HASH --epoch SECONDS

A Windows archive (.zip) must hold exactly the folder xsndconv-<version>-win64 (or -win32) with
xsndconv.exe and README.txt; the .exe must be the one tested (its SHA-256 taken after the tests
ran) and carry its header flags, manifest, icon and version resource; the guide must be plain
ASCII text with CRLF line ends that names the version and explains dropping a file and the error
lines. The Linux archive (.tar.gz) must hold exactly the installed tree xsndconv-<version>-
linux-x86_64/bin/xsndconv (the tested x86-64 program) and share/doc/xsndconv/README.md (the
project's README), with its directories. Every entry is dated SOURCE_DATE_EPOCH (the --epoch),
has mode 0755 (directories, programs) or 0644, and in the tar archive belongs to owner and group
0 without names: nothing of the machine that built it. The web archive (.zip) must hold exactly
the folder xsndconv-<version>-web with the page's files from web/, unchanged, and the module
xsndconv.js and xsndconv.wasm (the tested one), all with mode 0644.
"""
import argparse
import hashlib
import os
import sys
import tarfile
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
import pe_resources  # noqa: E402  (found through the path above)

MACHINES = {"win64": "x86_64", "win32": "i686"}
WEB_SOURCES = ["README.txt", "index.html", "page.js", "worker.js", "zip.js"]
WEB_MODULE = ["xsndconv.js", "xsndconv.wasm"]
ELF_MACHINE_X86_64 = 62


def listing(rows):
    """Prints the entries as `mode owner size date name`, one a line."""
    for mode, owner, size, date, name in rows:
        print(f"  {mode:o} {owner:>3} {size:>9} {date} {name}")


def guide_faults(guide, version):
    try:
        text = guide.decode("ascii")
    except UnicodeDecodeError:
        return ["README.txt is not plain ASCII text"]
    faults = []
    bare = text.replace("\r\n", "")
    if "\n" in bare or "\r" in bare or not text.endswith("\r\n"):
        faults.append("README.txt has line ends other than CRLF")
    if "@VERSION@" in text:
        faults.append("README.txt still holds the placeholder @VERSION@")
    for needed in [f"xsndconv {version}", "drag", "Error:", "ENTER", "Cannot open the file", "replaced"]:
        if needed not in text:
            faults.append(f"README.txt lacks {needed!r}")
    return faults


def zip_entries(archive, modes, epoch):
    """Checks the zip's entries against {name: mode} and the date; returns (faults, {name: bytes})."""
    faults = []
    # Zip entries hold even seconds only.
    want_date = time.gmtime(epoch - epoch % 2)[:6]
    with zipfile.ZipFile(archive) as z:
        broken = z.testzip()
        if broken:
            faults.append(f"{broken}: CRC does not match")
        infos = z.infolist()
        listing([(info.external_attr >> 16, "-", info.file_size, "%04d-%02d-%02d %02d:%02d:%02d" % info.date_time,
                  info.filename) for info in infos])
        if sorted(info.filename for info in infos) != sorted(modes):
            return faults + [f"entries {[info.filename for info in infos]}, expected {sorted(modes)}"], None
        for info in infos:
            if info.external_attr >> 16 != modes[info.filename] or info.create_system != 3:
                faults.append(f"{info.filename}: mode {info.external_attr >> 16:o} (system {info.create_system}),"
                              f" expected {modes[info.filename]:o} (Unix)")
            if info.date_time != want_date:
                faults.append(f"{info.filename}: dated {info.date_time}, expected {want_date} (SOURCE_DATE_EPOCH)")
        return faults, {info.filename: z.read(info.filename) for info in infos}


def check_web_zip(archive, name, sha256, epoch):
    files = sorted(WEB_SOURCES + WEB_MODULE)
    faults, content = zip_entries(archive, {f"{name}/{file}": 0o100644 for file in files}, epoch)
    if content is None:
        return faults
    for file in WEB_SOURCES:
        with open(os.path.join(pe_resources.ROOT, "web", file), "rb") as f:
            if content[f"{name}/{file}"] != f.read():
                faults.append(f"{file} is not web/{file}")
    module = content[f"{name}/xsndconv.wasm"]
    if hashlib.sha256(module).hexdigest() != sha256:
        faults.append("xsndconv.wasm is not the module that was tested")
    if module[:4] != b"\0asm":
        faults.append("xsndconv.wasm is not a WebAssembly module")
    if b"createXsndconv" not in content[f"{name}/xsndconv.js"]:
        faults.append("xsndconv.js does not define createXsndconv, which worker.js calls")
    return faults


def check_zip(archive, name, machine, sha256, epoch, version):
    modes = {f"{name}/README.txt": 0o100644, f"{name}/xsndconv.exe": 0o100755}
    faults, content = zip_entries(archive, modes, epoch)
    if content is None:
        return faults
    exe = content[f"{name}/xsndconv.exe"]
    guide = content[f"{name}/README.txt"]
    if hashlib.sha256(exe).hexdigest() != sha256:
        faults.append("xsndconv.exe is not the executable that was tested")
    with tempfile.NamedTemporaryFile(suffix=".exe") as f:
        f.write(exe)
        f.flush()
        faults += ["xsndconv.exe: " + fault for fault in pe_resources.check(f.name, machine)]
    return faults + guide_faults(guide, version)


def check_tar(archive, name, sha256, epoch):
    faults = []
    want = {
        name: (tarfile.DIRTYPE, 0o755),
        f"{name}/bin": (tarfile.DIRTYPE, 0o755),
        f"{name}/bin/xsndconv": (tarfile.REGTYPE, 0o755),
        f"{name}/share": (tarfile.DIRTYPE, 0o755),
        f"{name}/share/doc": (tarfile.DIRTYPE, 0o755),
        f"{name}/share/doc/xsndconv": (tarfile.DIRTYPE, 0o755),
        f"{name}/share/doc/xsndconv/README.md": (tarfile.REGTYPE, 0o644),
    }
    with tarfile.open(archive, "r:gz") as t:
        members = t.getmembers()
        listing([(m.mode, f"{m.uid}/{m.gid}", m.size, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(m.mtime)),
                  m.name + ("/" if m.isdir() else "")) for m in members])
        names = [m.name for m in members]
        if names != sorted(want):
            return faults + [f"entries {names}, expected {sorted(want)} in that order"]
        for m in members:
            if (m.type, m.mode) != want[m.name]:
                faults.append(f"{m.name}: type {m.type!r}, mode {m.mode:o}; expected {want[m.name][0]!r}, {want[m.name][1]:o}")
            if (m.uid, m.gid, m.uname, m.gname) != (0, 0, "", ""):
                faults.append(f"{m.name}: owner {m.uid}/{m.gid} ({m.uname!r}/{m.gname!r}), expected 0/0 without names")
            if m.mtime != epoch:
                faults.append(f"{m.name}: dated {m.mtime}, expected {epoch} (SOURCE_DATE_EPOCH)")
        program = t.extractfile(f"{name}/bin/xsndconv").read()
        readme = t.extractfile(f"{name}/share/doc/xsndconv/README.md").read()
    with open(archive, "rb") as f:
        gzip_header = f.read(10)
    if gzip_header[4:8] != b"\0\0\0\0" or gzip_header[3] & 0x08:
        faults.append("the gzip header carries a date or a file name")
    if hashlib.sha256(program).hexdigest() != sha256:
        faults.append("bin/xsndconv is not the program that was tested")
    if program[:5] != b"\x7fELF\x02" or int.from_bytes(program[18:20], "little") != ELF_MACHINE_X86_64:
        faults.append("bin/xsndconv is not an x86-64 ELF program")
    with open(os.path.join(pe_resources.ROOT, "README.md"), "rb") as f:
        if readme != f.read():
            faults.append("share/doc/xsndconv/README.md is not the project's README.md")
    return faults


def check(archive, flavour, sha256, epoch):
    version = ".".join(str(part) for part in pe_resources.project_version())
    name = f"xsndconv-{version}-{flavour}"
    ending = ".tar.gz" if flavour.startswith("linux") else ".zip"
    faults = []
    if os.path.basename(archive) != name + ending:
        faults.append(f"archive named {os.path.basename(archive)}, expected {name}{ending}")
    if flavour == "web":
        return faults + check_web_zip(archive, name, sha256, epoch)
    if ending == ".zip":
        return faults + check_zip(archive, name, MACHINES[flavour], sha256, epoch, version)
    return faults + check_tar(archive, name, sha256, epoch)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--flavour", choices=sorted(MACHINES) + ["linux-x86_64", "web"], required=True)
    parser.add_argument("--sha256", required=True, help="of the program that was tested")
    parser.add_argument("--epoch", type=int, required=True, help="SOURCE_DATE_EPOCH of the release")
    options = parser.parse_args()
    print(f"{options.archive}:")
    faults = check(options.archive, options.flavour, options.sha256, options.epoch)
    for fault in faults:
        print(f"{options.archive}: {fault}")
    if not faults:
        print(f"{options.archive}: holds the tested program ({options.flavour}) and its files, as it should")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
