#!/usr/bin/env python3
"""Tells whether this machine runs 32-bit x86 programs, as the 32-bit Wine needs.

Writes the smallest static i386 Linux program (it only exits with the status 42) into a new
temporary folder and starts it. Needs no compiler and no 32-bit library, so the answer is the
kernel's alone: a kernel without 32-bit support refuses the program with "Exec format error".

Exit status: 0 when the program ran; 1 when the kernel refused it (ENOEXEC); 2 when it could
not be tried for another reason (a temporary folder mounted noexec, say), which is not the
kernel's answer. The reason for 1 and 2 goes to standard output, in one line.

XSNDCONV_I686_IN_VM=1 answers 1 without trying: the 32-bit program then runs in the emulated
machine (scripts/vm/) on a machine that could run it itself, so that the emulated machine's
set-up and runs can be tried on any host.
"""
import errno
import os
import struct
import subprocess
import sys
import tempfile

LOAD_ADDRESS = 0x08048000
ELF_HEADER_SIZE = 52
PROGRAM_HEADER_SIZE = 32
EXIT_STATUS = 42

# mov eax, 1 (the exit system call); mov ebx, 42; int 0x80
CODE = bytes([0xB8, 0x01, 0x00, 0x00, 0x00, 0xBB, EXIT_STATUS, 0x00, 0x00, 0x00, 0xCD, 0x80])


def tiny_i386_program():
    size = ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE + len(CODE)
    ident = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)  # 32-bit, little-endian, version 1, System V
    header = ident + struct.pack("<HHIIIIIHHHHHH",
                                 2,  # an executable
                                 3,  # Intel 80386
                                 1,
                                 LOAD_ADDRESS + ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE,  # entry
                                 ELF_HEADER_SIZE,  # program headers follow at once
                                 0, 0, ELF_HEADER_SIZE, PROGRAM_HEADER_SIZE, 1, 0, 0, 0)
    segment = struct.pack("<IIIIIIII",
                          1,  # loadable
                          0, LOAD_ADDRESS, LOAD_ADDRESS, size, size,
                          5,  # readable and executable
                          0x1000)
    assert len(header) == ELF_HEADER_SIZE and len(segment) == PROGRAM_HEADER_SIZE
    return header + segment + CODE


def main():
    if os.environ.get("XSNDCONV_I686_IN_VM") == "1":
        print("XSNDCONV_I686_IN_VM=1 asks for the emulated machine")
        return 1
    with tempfile.TemporaryDirectory(prefix="xsndconv-i386-") as folder:
        program = os.path.join(folder, "exit42")
        with open(program, "wb") as f:
            f.write(tiny_i386_program())
        os.chmod(program, 0o755)
        try:
            status = subprocess.run([program], stdin=subprocess.DEVNULL, timeout=30).returncode
        except OSError as error:
            if error.errno == errno.ENOEXEC:
                print("the kernel does not run 32-bit x86 programs "
                      "(a static i386 program gives \"Exec format error\")")
                return 1
            print(f"a static i386 program could not be started in {folder}: {error.strerror}")
            return 2
    if status != EXIT_STATUS:
        print(f"a static i386 program ended with status {status}, not {EXIT_STATUS}")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
