#!/usr/bin/env python3
"""Checks a Windows release archive written by scripts/package-windows.sh.

    check_package.py ZIP --machine x86_64|i686 --sha256 HASH

The archive must hold exactly the folder xsndconv-<version>-win64 (or -win32) with xsndconv.exe
and README.txt; the .exe must be the one tested (its SHA-256 taken after the tests ran) and carry
its manifest and version resource; the guide must be plain ASCII text with CRLF line ends that
names the version and explains dropping a file and the error lines.
"""
import argparse
import hashlib
import os
import sys
import tempfile
import zipfile

import pe_resources

FLAVOURS = {"x86_64": "win64", "i686": "win32"}


def check(archive, machine, sha256):
    faults = []
    version = ".".join(str(part) for part in pe_resources.project_version())
    name = f"xsndconv-{version}-{FLAVOURS[machine]}"
    if os.path.basename(archive) != name + ".zip":
        faults.append(f"archive named {os.path.basename(archive)}, expected {name}.zip")
    with zipfile.ZipFile(archive) as z:
        broken = z.testzip()
        if broken:
            faults.append(f"{broken}: CRC does not match")
        entries = sorted(z.namelist())
        want = [f"{name}/README.txt", f"{name}/xsndconv.exe"]
        if entries != want:
            return faults + [f"entries {entries}, expected {want}"]
        exe = z.read(f"{name}/xsndconv.exe")
        guide = z.read(f"{name}/README.txt")

    if hashlib.sha256(exe).hexdigest() != sha256:
        faults.append("xsndconv.exe is not the executable that was tested")
    with tempfile.NamedTemporaryFile(suffix=".exe") as f:
        f.write(exe)
        f.flush()
        faults += ["xsndconv.exe: " + fault for fault in pe_resources.check(f.name, machine)]

    try:
        text = guide.decode("ascii")
    except UnicodeDecodeError:
        return faults + ["README.txt is not plain ASCII text"]
    bare = text.replace("\r\n", "")
    if "\n" in bare or "\r" in bare or not text.endswith("\r\n"):
        faults.append("README.txt has line ends other than CRLF")
    if "@VERSION@" in text:
        faults.append("README.txt still holds the placeholder @VERSION@")
    for needed in [f"xsndconv {version}", "drag", "Error:", "ENTER", "Cannot open the file", "replaced"]:
        if needed not in text:
            faults.append(f"README.txt lacks {needed!r}")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zip")
    parser.add_argument("--machine", choices=sorted(FLAVOURS), required=True)
    parser.add_argument("--sha256", required=True, help="of the .exe that was tested")
    options = parser.parse_args()
    faults = check(options.zip, options.machine, options.sha256)
    for fault in faults:
        print(f"{options.zip}: {fault}")
    if not faults:
        print(f"{options.zip}: holds the tested xsndconv.exe ({options.machine}) and its guide")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
