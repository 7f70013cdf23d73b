#!/usr/bin/env python3
"""Kill harness: the built tool stopped by SIGKILL, SIGTERM, SIGINT and SIGHUP at spread moments
of its run, in both directions, each time with an older output at the output path.

After every stop the output path must hold the old bytes or the complete new file, and the input
its own; after SIGTERM, SIGINT or SIGHUP no temporary file may remain, after SIGKILL at most one. The
moments are fractions of the tool's own run time, measured here first, so that the harness holds
on a slow machine (or under sanitizers) as on a fast one.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from e2e_cases import communicate, read
from e2e_replace_cases import temporaries

FRACTIONS = [0.1, 0.3, 0.5, 0.7, 0.9]
SIGNALS = [signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
HEAD_SIZE = 139  # the sound resource file's bytes in front of its payload
TIMESTAMP = slice(32, 40)


def patterned_wave(path, data_size):
    """A valid WAVE file of 44 + data_size bytes whose payload bytes depend on their offset."""
    head = (b"RIFF" + (36 + data_size).to_bytes(4, "little") + b"WAVE" + b"fmt " + (16).to_bytes(4, "little") +
            bytes.fromhex("0100 0100 401f0000 401f0000 0100 0800") + b"data" + data_size.to_bytes(4, "little"))
    block = bytes((i * 131 + i // 256) % 256 for i in range(1 << 20))
    with open(path, "wb") as f:
        f.write(head)
        left = data_size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)


def default_interrupts():
    # Whatever started us may have set interrupts to be ignored; the tool keeps such a setting.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def start(exe, path):
    # A process group of its own: a run that outstays its time is ended with it, not left spinning.
    return subprocess.Popen([exe, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=default_interrupts, process_group=0)


class Direction:
    def __init__(self, name, folder, source, output, old):
        self.name, self.folder, self.source, self.output, self.old = name, folder, source, output, old
        self.new = None
        self.seconds = 0.0

    def reset(self):
        with open(self.output, "wb") as f:
            f.write(self.old)

    def is_new(self, data):
        """The complete new output; a wrapped file may differ from the reference in its clock."""
        if self.new is None or len(data) != len(self.new):
            return False
        if data == self.new:
            return True
        return data[:TIMESTAMP.start] == self.new[:TIMESTAMP.start] and data[TIMESTAMP.stop:] == self.new[TIMESTAMP.stop:]


def measure(exe, direction, runs=3):
    """The shortest of a few uninterrupted runs: the first one may read its input from the disk
    where the later ones find it in memory, and a busy machine slows some of them."""
    times = []
    for _ in range(runs):
        direction.reset()
        began = time.monotonic()
        process = start(exe, direction.source)
        out, err = communicate(process, 600, f"{direction.name}: the uninterrupted run")
        times.append(time.monotonic() - began)
        if process.returncode != 0 or out or err:
            raise AssertionError(f"{direction.name}: the uninterrupted run failed: {process.returncode} {out!r} "
                                 f"{err[:2000]!r}")
    direction.seconds = min(times)
    direction.new = read(direction.output)


def stop_once(exe, direction, number, fraction):
    """One run stopped by `number` after `fraction` of the measured run time; returns whether the
    signal ended the run (rather than arriving after its end)."""
    direction.reset()
    process = start(exe, direction.source)
    time.sleep(direction.seconds * fraction)
    process.send_signal(number)
    where = f"{direction.name}, {signal.Signals(number).name} at {fraction:.0%}"
    out, err = communicate(process, max(60.0, direction.seconds * 20), where)
    landed = process.returncode == -number
    if not landed and process.returncode != 0:
        raise AssertionError(f"{where}: exit status {process.returncode}, stderr {err[:2000]!r}")
    if out or err:
        raise AssertionError(f"{where}: output {out[:200]!r}, stderr {err[:2000]!r}")
    data = read(direction.output)
    if data != direction.old and not direction.is_new(data):
        raise AssertionError(f"{where}: the output is neither the old file nor the complete new one "
                             f"({len(data)} bytes; old {len(direction.old)}, new {len(direction.new)})")
    left = temporaries(direction.folder)
    if number == signal.SIGKILL:
        if len(left) > 1:
            raise AssertionError(f"{where}: {len(left)} temporary files left: {left}")
        for name in left:
            os.remove(os.path.join(direction.folder, name))
    elif left:
        raise AssertionError(f"{where}: temporary files left: {left}")
    return landed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--size-mib", type=int, default=256, help="payload size of the generated WAVE file")
    parser.add_argument("--sanitized", action="store_true", help="a slower sanitizer build: a smaller file")
    options = parser.parse_args()
    exe = os.path.abspath(options.exe)
    size = (64 if options.sanitized else options.size_mib) << 20

    folder = tempfile.mkdtemp(prefix="xsndconv-kill-")
    try:
        wav_path = os.path.join(folder, "w.wav")
        patterned_wave(wav_path, size)
        # The unwrap input: a wrap of the same WAVE file, made by the tool itself under another name.
        shutil.copyfile(wav_path, os.path.join(folder, "u.dat"))
        subprocess.run([exe, os.path.join(folder, "u.dat")], stdin=subprocess.DEVNULL, check=True, timeout=600)
        os.remove(os.path.join(folder, "u.dat"))
        # Older outputs, valid files of their own kind: a short WAVE file and its wrap.
        patterned_wave(os.path.join(folder, "old.wav"), 5000)
        subprocess.run([exe, os.path.join(folder, "old.wav")], stdin=subprocess.DEVNULL, check=True, timeout=60)
        old_wav, old_xsnd = read(os.path.join(folder, "old.wav")), read(os.path.join(folder, "old._xsnd"))
        for name in ("old.wav", "old._xsnd"):
            os.remove(os.path.join(folder, name))
        input_sizes = {name: os.path.getsize(os.path.join(folder, name)) for name in ("w.wav", "u._xsnd")}

        directions = [
            Direction("wrap", folder, wav_path, os.path.join(folder, "w._xsnd"), old_xsnd),
            Direction("unwrap", folder, os.path.join(folder, "u._xsnd"), os.path.join(folder, "u.wav"), old_wav),
        ]
        began = time.monotonic()
        for direction in directions:
            measure(exe, direction)
            print(f"{direction.name}: {size >> 20} MiB in {direction.seconds:.2f} s", flush=True)
        for direction in directions:
            for number in SIGNALS:
                # Runs vary with the machine's load: where every stop came after the end, the
                # run time is measured again and the stops come earlier.
                for attempt in range(4):
                    landed = sum(stop_once(exe, direction, number, fraction) for fraction in FRACTIONS)
                    if landed > 0:
                        break
                    measure(exe, direction)
                    direction.seconds /= 2 ** attempt
                print(f"{direction.name}, {signal.Signals(number).name}: {landed} of {len(FRACTIONS)} stops "
                      f"ended the run; the output was always the old or the complete new file", flush=True)
                if landed == 0:
                    raise AssertionError(f"{direction.name}, {signal.Signals(number).name}: no stop landed "
                                         "while the tool ran; the harness tested nothing")
        for name, expected in input_sizes.items():
            if os.path.getsize(os.path.join(folder, name)) != expected:
                raise AssertionError(f"the input {name} changed its size")
        print(f"kill harness passed in {time.monotonic() - began:.1f} s")
        return 0
    except AssertionError as error:
        print(f"FAIL {error}")
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
