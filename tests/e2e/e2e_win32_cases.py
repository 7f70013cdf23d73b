"""End-to-end cases for the 32-bit Windows program alone: its address space.

The tool holds the whole input in one buffer, so the largest file it converts is the largest
free stretch of its address space. A 32-bit Windows process without the large-address flag has
2 GiB of addresses, cut up by the program, its DLLs and its heaps; with the flag (the .exe sets
it) it also has the 2 GiB above. No stretch is longer than 2 GiB: the system's shared page at
0x7FFE0000 lies between the two halves, so a file larger than that cannot be held either way,
and the run must end with the out-of-memory message, not a crash.
Imported by e2e_cases after every other case.
"""
import copy
import os
import struct
import sys

import e2e_cases as base
from e2e_cases import case, listing, read, write

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
import pe_resources  # noqa: E402  (found through the path above)

NOT_WIN32 = "skip: the 32-bit .exe only (run with --wine and build/win32's .exe)"

MIB = 1 << 20
BYTE_RATE = 176400
HEADER_SIZE = 44
MARK_SIZE = 4096
OLDER_OUTPUT = b"older output"


def is_win32_exe(runner):
    return runner.windows and pe_resources.PeFile(read(runner.exe)).machine == pe_resources.MACHINES["i686"]


def without_large_address_flag(runner, folder):
    """A runner of a copy of the .exe whose header no longer sets the large-address flag."""
    data = read(runner.exe)
    flags = pe_resources.PeFile(data).characteristics
    assert flags & pe_resources.IMAGE_FILE_LARGE_ADDRESS_AWARE, "the .exe is not large-address aware"
    small = copy.copy(runner)
    small.exe = os.path.join(folder, "xsndconv-2gib.exe")
    write(small.exe, pe_resources.without_large_address_flag(data))
    return small


def mark(offset):
    return bytes((offset // MARK_SIZE + i * 7) % 251 + 1 for i in range(MARK_SIZE))


def mark_offsets(size):
    return [HEADER_SIZE, size // 3 // MARK_SIZE * MARK_SIZE, size // 2, size - MARK_SIZE]


def sparse_wave(path, size):
    """A WAVE file of `size` bytes whose data is a hole (no disk) but for a few marked stretches."""
    fmt = struct.pack("<HHIIHH", 1, 2, BYTE_RATE // 4, BYTE_RATE, 4, 16)
    header = (b"RIFF" + struct.pack("<I", size - 8) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt +
              b"data" + struct.pack("<I", size - HEADER_SIZE))
    assert len(header) == HEADER_SIZE
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(size)
        for offset in mark_offsets(size):
            f.seek(offset)
            f.write(mark(offset))


def check_sampled(output, size):
    """The output's size, its 139 bytes of layout and the marked and unmarked stretches of the
    payload: enough to catch a short, shifted or misplaced copy without reading 2 GiB."""
    assert os.path.getsize(output) == size + 139, f"output of {os.path.getsize(output)} bytes for {size}"
    with open(output, "rb") as f:
        base.check_layout(f.read(139), size, (size - HEADER_SIZE) * 1000 // BYTE_RATE)
        for offset in mark_offsets(size):
            f.seek(139 + offset)
            assert f.read(MARK_SIZE) == mark(offset), f"payload differs at input offset {offset}"
        f.seek(139 + size // 4)
        assert f.read(MARK_SIZE) == bytes(MARK_SIZE), f"payload differs at input offset {size // 4}"


def out_of_memory_is_reported(runner, wav, output):
    write(output, OLDER_OUTPUT)
    shown = runner.arg_path(wav)
    code, out = runner.run([shown])
    assert code == 0, f"exit code {code}; output {out!r}; Wine said {runner.wine_said!r}"
    return out == base.out_of_memory_output(shown) and read(output) == OLDER_OUTPUT


@case
def windows_32bit_beyond_two_gib_ends_with_the_out_of_memory_message(runner, folder):
    # Catches a crash, a wrong line or a damaged output where no 32-bit process can hold the file,
    # with the large-address flag and without it.
    if not is_win32_exe(runner):
        return NOT_WIN32
    wav, output = os.path.join(folder, "big.wav"), os.path.join(folder, "big._xsnd")
    size = 2048 * MIB + MIB
    sparse_wave(wav, size)
    for tool in (runner, without_large_address_flag(runner, folder)):
        assert out_of_memory_is_reported(tool, wav, output), f"{os.path.basename(tool.exe)}: not the message"
    assert listing(folder) == ["big._xsnd", "big.wav", "xsndconv-2gib.exe"], listing(folder)
    assert os.path.getsize(wav) == size


@case
def windows_32bit_large_address_flag_converts_what_two_gib_cannot(runner, folder):
    # Catches the flag missing or not taking effect: the largest file the .exe converts must be
    # one that the same .exe without the flag cannot hold. The largest is found from the top, in
    # 32 MiB steps (a run that cannot hold the file ends at once; only the one that succeeds
    # writes its output).
    if not is_win32_exe(runner):
        return NOT_WIN32
    wav, output = os.path.join(folder, "big.wav"), os.path.join(folder, "big._xsnd")
    converted = None
    for size in range(2048 * MIB - 32 * MIB, 1024 * MIB - 1, -32 * MIB):
        sparse_wave(wav, size)
        if os.path.exists(output):
            os.remove(output)
        shown = runner.arg_path(wav)
        code, out = runner.run([shown])
        assert code == 0, f"exit code {code} at {size // MIB} MiB; output {out!r}; Wine said {runner.wine_said!r}"
        if out == b"":
            converted = size
            break
        assert out == base.out_of_memory_output(shown), out
    assert converted, "not even 1 GiB could be converted"
    check_sampled(output, converted)
    small = without_large_address_flag(runner, folder)
    assert out_of_memory_is_reported(small, wav, output), \
        f"without the large-address flag the .exe converts {converted // MIB} MiB too: the flag buys nothing"
    assert listing(folder) == ["big._xsnd", "big.wav", "xsndconv-2gib.exe"], listing(folder)
