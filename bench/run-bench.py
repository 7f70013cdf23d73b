#!/usr/bin/env python3
"""Times xsndconv wrapping and unwrapping large WAVE files, side by side with the whole-file
floor and cp.

Builds an optimised xsndconv in build/bench-release and the floor program beside it
(bench/whole_file_floor.c: one pread of the whole input into a huge-page-advised buffer and one
pwrite of the output from it, in 16 MiB pieces, nothing else), writes WAVE files of 1 MiB,
100 MiB, 256 MiB and 1 GiB (a 44-byte header and a computed 441 Hz tone), and for each size
times, in alternation:

  wrap     xsndconv song.wav     (writes song._xsnd)   floor wrap song.wav ...    cp song.wav ...
  unwrap   xsndconv song._xsnd   (writes song.wav)     floor unwrap song._xsnd .. cp song._xsnd ...

under GNU time -v, which gives the peak memory (maximum resident set size) of each process.
Every run starts from a synced disk with no output file present, so each run writes a new file;
the inputs sit in the page cache, so the figures are the processor and system-call cost, not the
disk's. Each figure is the best of the runs (other jobs on the machine only ever add time), and
the ratios are those of the best figures. The unwrapped files (the tool's and the floor's) are
compared with the generated one byte for byte.

Once per case, outside the timed runs, each command also runs under strace -c, which counts the
system calls that read, write or position file bytes (read, write, pread64, pwrite64, lseek and
their kin) per MiB of the WAVE file. Without strace that table is left out, with a note.

Where the page (web/) is built (build/web/web/page, as scripts/test-web.sh builds it, with
playwright-core installed in tests/web), one more row times the page wrapping a 100 MiB file in
headless chromium against the browser's floor, a page that only reads the file and offers a Blob
of it (bench/bench-web.mjs, which says what each figure covers); --web names another page folder,
--no-web leaves the row out.

The results, with the machine they came from, replace the block between the bench markers in
docs/performance.md (use --no-doc to only print them). Not part of the tests.

    python3 bench/run-bench.py [--sizes 1M,100M,256M,1G] [--runs 7] [--large-runs 7]
                               [--tool PATH] [--work DIR] [--keep] [--no-doc] [--web DIR | --no-web]
"""
import json
import argparse
import datetime
import math
import os
import platform
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(ROOT, "build", "bench-release")
DOC = os.path.join(ROOT, "docs", "performance.md")
BEGIN_MARK = "<!-- bench:begin (written by bench/run-bench.py) -->"
END_MARK = "<!-- bench:end -->"
GNU_TIME = "/usr/bin/time"
STRACE = shutil.which("strace")

# System calls that move or position file bytes, as strace -c names them.
FILE_CALLS = ("read", "write", "pread64", "pwrite64", "readv", "writev", "preadv", "pwritev", "preadv2",
              "pwritev2", "lseek", "_llseek", "copy_file_range", "sendfile", "sendfile64", "splice")

MIB = 1 << 20
LARGE = 512 * MIB  # sizes from here on get --large-runs runs
HEADER_SIZE = 139  # what wrapping adds in front of the WAVE file
FLOOR_SOURCE = os.path.join(ROOT, "bench", "whole_file_floor.c")
WEB_PAGE = os.path.join(ROOT, "build", "web", "web", "page")
WEB_BENCH = os.path.join(ROOT, "bench", "bench-web.mjs")
WEB_MIB = 100

# The tone: 16-bit stereo at 44100 Hz, 441 Hz, so one period is exactly 100 frames.
RATE, CHANNELS, WIDTH = 44100, 2, 2
BLOCK_ALIGN = CHANNELS * WIDTH
WAVE_HEADER_SIZE = 44


def parse_size(text):
    units = {"K": 1 << 10, "M": MIB, "G": 1 << 30}
    match = re.fullmatch(r"(\d+)([KMG]?)", text.strip().upper())
    if not match:
        raise argparse.ArgumentTypeError("size like 1M, 100M or 1G expected: " + text)
    return int(match.group(1)) * units.get(match.group(2), 1)


def size_label(size):
    for unit, name in ((1 << 30, "GiB"), (MIB, "MiB"), (1 << 10, "KiB")):
        if size % unit == 0:
            return "%d %s" % (size // unit, name)
    return "%d B" % size


def write_wave(path, total_size):
    """A plain PCM WAVE file of exactly total_size bytes: header, then the tone repeated."""
    data_size = (total_size - WAVE_HEADER_SIZE) // BLOCK_ALIGN * BLOCK_ALIGN
    pad = total_size - WAVE_HEADER_SIZE - data_size  # trailing bytes behind the "data" chunk
    byte_rate = RATE * BLOCK_ALIGN
    header = b"RIFF" + struct.pack("<I", total_size - 8) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, CHANNELS, RATE, byte_rate, BLOCK_ALIGN, 8 * WIDTH)
    header += b"data" + struct.pack("<I", data_size)
    assert len(header) == WAVE_HEADER_SIZE

    period = bytearray()
    for i in range(100):
        sample = int(round(16000 * math.sin(2 * math.pi * i / 100)))
        period += struct.pack("<hh", sample, sample)
    block = bytes(period) * (4 * MIB // len(period))  # whole periods, about 4 MiB
    with open(path, "wb") as f:
        f.write(header)
        left = data_size
        while left > 0:
            piece = block if left >= len(block) else block[:left]
            f.write(piece)
            left -= len(piece)
        f.write(b"\0" * pad)
    assert os.path.getsize(path) == total_size


def build_tool():
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-deps.sh")], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD_DIR, "-DCMAKE_BUILD_TYPE=Release", "-DVE_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    jobs = str(os.cpu_count() or 2)
    subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "xsndconv", "-j" + jobs],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD_DIR, "converter", "xsndconv")


def build_floor():
    os.makedirs(BUILD_DIR, exist_ok=True)
    floor = os.path.join(BUILD_DIR, "whole_file_floor")
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", floor, FLOOR_SOURCE], check=True)
    return floor


class Run:
    def __init__(self, seconds, cpu_seconds, max_rss_kib):
        self.seconds = seconds          # wall clock
        self.cpu_seconds = cpu_seconds  # user + system time of the command
        self.max_rss_kib = max_rss_kib


def timed(command, output_path):
    """Runs command under GNU time -v from a synced disk, without output_path present."""
    if os.path.exists(output_path):
        os.remove(output_path)
    os.sync()
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report, \
            tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        child = subprocess.Popen([GNU_TIME, "-v", "-o", report.name] + command, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=out)
        # wait4's figures cover time and the command it waited for, in microseconds; time -v
        # itself reports CPU time only in hundredths of a second.
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        text = report.read()
        out.seek(0)
        printed = out.read()
    if child.returncode != 0 or printed:
        sys.exit("bench: %s failed: %s" % (" ".join(command), printed.decode(errors="replace")))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return Run(seconds, usage.ru_utime + usage.ru_stime, rss)


def file_calls(command, output_path):
    """{call: count} of the file-byte system calls of one run under strace -c, or None."""
    if STRACE is None:
        return None
    if os.path.exists(output_path):
        os.remove(output_path)
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as report:
        subprocess.run([STRACE, "-c", "-f", "-o", report.name] + command, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        counts = {}
        for line in report:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[-1] in FILE_CALLS and fields[3].isdigit():
                counts[fields[-1]] = int(fields[3])
    return counts


def compare(tool, floor, size, runs, work):
    """Times wrap and unwrap of one size; returns a list of result rows."""
    src = os.path.join(work, "src")
    unwrap = os.path.join(work, "unwrap")
    copies = os.path.join(work, "cp")
    floors = os.path.join(work, "floor")
    for d in (src, unwrap, copies, floors):
        os.makedirs(d, exist_ok=True)
    wav = os.path.join(src, "song.wav")
    xsnd = os.path.join(src, "song._xsnd")
    write_wave(wav, size)

    rows = []
    cases = (
        ("wrap", [tool, wav], xsnd, wav, os.path.join(copies, "song.wav")),
        ("unwrap", [tool, os.path.join(unwrap, "song._xsnd")], os.path.join(unwrap, "song.wav"),
         os.path.join(unwrap, "song._xsnd"), os.path.join(copies, "song._xsnd")),
    )
    for name, command, output, source, cp_target in cases:
        if name == "unwrap":
            shutil.move(xsnd, source)  # the wrapped file of the last wrap run
        floor_target = os.path.join(floors, "out")
        floor_command = [floor, name, source, floor_target]
        tool_runs, floor_runs, cp_runs = [], [], []
        for _ in range(runs):
            tool_runs.append(timed(command, output))
            floor_runs.append(timed(floor_command, floor_target))
            cp_runs.append(timed(["cp", source, cp_target], cp_target))
        calls = file_calls(command, output)
        floor_calls = file_calls(floor_command, floor_target)
        cp_calls = file_calls(["cp", source, cp_target], cp_target)
        os.remove(cp_target)
        if name == "wrap":
            expected = size + HEADER_SIZE
        else:
            expected = size
            if not same_bytes(output, wav) or not same_bytes(floor_target, wav):
                sys.exit("bench: an unwrapped file differs from the original")
        for path in (output, floor_target):
            if os.path.getsize(path) != expected:
                sys.exit("bench: %s gave %d bytes in %s, %d expected" % (name, os.path.getsize(path), path,
                                                                         expected))
        os.remove(floor_target)
        rows.append(Row(name, size, runs, tool_runs, floor_runs, cp_runs, calls, floor_calls, cp_calls))
        print("  " + rows[-1].plain(), flush=True)
        if calls is not None:
            print("  " + rows[-1].calls_plain(), flush=True)
    for path in (wav, os.path.join(unwrap, "song._xsnd"), os.path.join(unwrap, "song.wav")):
        if os.path.exists(path):
            os.remove(path)
    return rows


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(8 * MIB), fb.read(8 * MIB)
            if x != y:
                return False
            if not x:
                return True


class Row:
    # The goal for the tool, set against the floor: CPU, file-byte system calls, memory.
    GOAL_RATIO, GOAL_CALLS_PER_MIB, GOAL_OVER_MIB = 1.1, 8, 2

    def __init__(self, name, size, runs, tool_runs, floor_runs, cp_runs, calls=None, floor_calls=None,
                 cp_calls=None):
        self.name, self.size, self.runs = name, size, runs
        self.calls, self.floor_calls, self.cp_calls = calls, floor_calls, cp_calls
        self.wall = [min(r.seconds for r in runs) for runs in (tool_runs, floor_runs, cp_runs)]
        self.cpu = [min(r.cpu_seconds for r in runs) for runs in (tool_runs, floor_runs, cp_runs)]
        self.rss = [max(r.max_rss_kib for r in runs) for runs in (tool_runs, floor_runs, cp_runs)]
        self.ratio = self.cpu[0] / max(self.cpu[1], 1e-6)        # xsndconv / floor
        self.floor_cp = self.cpu[1] / max(self.cpu[2], 1e-6)     # floor / cp
        # Both conversions hold the WAVE file's bytes in memory once, by design; this is the rest.
        self.over = self.rss[0] * 1024 - size

    def plain(self):
        return ("%-6s %8s  cpu: xsndconv %s, floor %s, cp %s, xsndconv/floor %.2f, floor/cp %.2f;  "
                "wall: %s, %s, %s;  peak RSS %.1f MiB (file + %.1f MiB), floor %.1f MiB, cp %.1f MiB") % (
            self.name, size_label(self.size), *map(seconds_text, self.cpu), self.ratio, self.floor_cp,
            *map(seconds_text, self.wall), self.rss[0] / 1024, self.over / MIB, self.rss[1] / 1024,
            self.rss[2] / 1024)

    def per_mib(self, calls):
        return sum(calls.values()) * MIB / self.size

    @staticmethod
    def call_list(calls):
        return ", ".join("%s %d" % (k, calls[k]) for k in FILE_CALLS if calls.get(k)) or "none"

    def calls_plain(self):
        return "%-6s %8s  file-byte system calls per MiB: xsndconv %.1f (%s); floor %.1f (%s); cp %.1f (%s)" % (
            self.name, size_label(self.size), self.per_mib(self.calls), self.call_list(self.calls),
            self.per_mib(self.floor_calls), self.call_list(self.floor_calls),
            self.per_mib(self.cp_calls), self.call_list(self.cp_calls))

    def calls_markdown(self):
        return "| %s | %s | %.1f | %s | %.1f | %s | %.1f | %s |" % (
            self.name, size_label(self.size), self.per_mib(self.calls), self.call_list(self.calls),
            self.per_mib(self.floor_calls), self.call_list(self.floor_calls),
            self.per_mib(self.cp_calls), self.call_list(self.cp_calls))

    def markdown(self):
        return ("| %s | %s | %d | %s | %s | %s | %.2f | %.2f | %s | %s | %s | %.1f MiB | %+.1f MiB "
                "| %.1f MiB | %.1f MiB |") % (
            self.name, size_label(self.size), self.runs, *map(seconds_text, self.cpu), self.ratio,
            self.floor_cp, *map(seconds_text, self.wall), self.rss[0] / 1024, self.over / MIB,
            self.rss[1] / 1024, self.rss[2] / 1024)

    def goal_markdown(self):
        def mark(met):
            return "yes" if met else "**no**"
        calls = self.per_mib(self.calls) if self.calls is not None else None
        return "| %s | %s | %.2f | %s | %s | %s | %+.1f MiB | %s |" % (
            self.name, size_label(self.size), self.ratio, mark(self.ratio <= self.GOAL_RATIO),
            "%.2f" % calls if calls is not None else "not counted",
            mark(calls <= self.GOAL_CALLS_PER_MIB) if calls is not None else "",
            self.over / MIB, mark(self.over <= self.GOAL_OVER_MIB * MIB))


def seconds_text(s):
    return "%.1f ms" % (s * 1000) if s < 1 else "%.3f s" % s


def first_match(path, pattern):
    try:
        with open(path) as f:
            for line in f:
                m = re.match(pattern, line)
                if m:
                    return m.group(1).strip()
    except OSError:
        pass
    return "unknown"


def command_text(command):
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True).stdout.strip()
    except OSError:
        return ""


def machine(work, given_tool):
    cpu = "%s (family %s, model %s, stepping %s)" % tuple(
        first_match("/proc/cpuinfo", r"%s\s*:\s*(.*)" % key) for key in ("model name", "cpu family", "model", "stepping"))
    if "hypervisor" in first_match("/proc/cpuinfo", r"flags\s*:\s*(.*)").split():
        cpu += ", in a virtual machine"
    mem_kib = int(first_match("/proc/meminfo", r"MemTotal:\s*(\d+) kB") or 0)
    df = command_text(["df", "-hT", work]).splitlines()
    disk = "unknown"
    if len(df) > 1:
        device, fstype, size = df[1].split()[:3]
        disk = "%s (%s, %s)" % (device, fstype, size)
        name = os.path.basename(device)
        rotational = "/sys/block/%s/queue/rotational" % re.sub(r"\d+$", "", name)
        if os.path.exists(rotational):
            disk += ", reported rotational" if open(rotational).read().strip() == "1" else ", non-rotational"
    glibc = " ".join(platform.libc_ver())
    compiler = command_text(["c++", "--version"]).splitlines()
    commit = command_text(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"])
    dirty = command_text(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no",
                          "Vellum", "converter"])
    return [
        ("Date", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
        ("CPU", cpu),
        ("Cores", "%d online (%s)" % (os.cpu_count() or 0, command_text(["nproc"]) + " usable")),
        ("RAM", "%.1f GiB" % (mem_kib / (1 << 20))),
        ("Disk", disk),
        ("Kernel", platform.system() + " " + platform.release()),
        ("C library", glibc),
        ("Compiler", compiler[0] if compiler else "unknown"),
        ("xsndconv", "given with --tool: " + given_tool if given_tool else
         "built from commit " + commit + (" with local changes in Vellum/ or converter/" if dirty else "")),
        ("Load average (1, 5, 15 min) at the end", " ".join(open("/proc/loadavg").read().split()[:3])),
    ]


def web_row(page, tool, runs):
    """The page's wrap of WEB_MIB MiB against the browser's floor page (bench-web.mjs's figures:
    ms and bytes, medians), or the reason why there is none. `tool` is not used: the page is
    measured against what the browser itself costs, not against the native tool."""
    missing = [p for p in ("node", "chromium") if shutil.which(p) is None]
    if missing:
        return None, "%s not installed" % " and ".join(missing)
    if not os.path.exists(os.path.join(page, "xsndconv.wasm")):
        return None, "the page is not built in %s (bash scripts/test-web.sh builds it)" % os.path.relpath(page, ROOT)
    if not os.path.isdir(os.path.join(ROOT, "tests", "web", "node_modules", "playwright-core")):
        return None, "playwright-core is not installed in tests/web (bash scripts/test-web.sh installs it)"
    run = subprocess.run(["node", WEB_BENCH, page, "--sizes", str(WEB_MIB), "--runs", str(runs), "--json"],
                         stdout=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit("bench: bench/bench-web.mjs failed")
    return json.loads(run.stdout.strip().splitlines()[-1]), None


def web_markdown(figures, reason):
    if figures is None:
        return ["The page in the browser was not timed: %s." % reason]
    lines = ["The page (web/) in headless chromium against the browser's floor, a page that only reads the "
             "dropped file and offers a Blob of it (bench/bench-web.mjs: medians of %d alternated runs; "
             "memory is the browser's peak over its level before the file):" % figures["runs"],
             "",
             "| Operation | File | Which file | page wall | floor wall | page / floor | page memory | floor memory |",
             "|---|---|---|---|---|---|---|---|"]
    for row in figures["figures"]:
        page, floor = row["page"], row["floor"]
        lines.append("| wrap | %d MiB | %s | %s | %s | %.2f | %.0f MiB | %.0f MiB |" % (
            row["mib"], row["when"], seconds_text(page["wall"] / 1000), seconds_text(floor["wall"] / 1000),
            page["wall"] / floor["wall"], page["memory"] / MIB, floor["memory"] / MIB))
    return lines


def markdown(rows, facts, runs, large_runs, web=None):
    lines = [BEGIN_MARK, "", "Measured on:", ""]
    lines += ["- %s: %s" % (k, v) for k, v in facts]
    runs_text = "%d runs" % runs if runs == large_runs else \
        "%d runs (%d for files of 512 MiB and more)" % (runs, large_runs)
    lines += ["",
              "Best of %s of each command, run in turn (xsndconv, floor, cp, xsndconv, ...). CPU = user + "
              "system time, wall = elapsed time; the ratios are those of the best CPU times. Peak RSS is "
              "the largest of the runs; \"over the file\" is xsndconv's minus the WAVE file's size, which "
              "both conversions hold in memory once." % runs_text,
              "",
              "| Operation | File | Runs | xsndconv CPU | floor CPU | cp CPU | xsndconv / floor | floor / cp "
              "| xsndconv wall | floor wall | cp wall | xsndconv peak RSS | over the file | floor peak RSS "
              "| cp peak RSS |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    lines += [r.markdown() for r in rows]
    lines += [""]
    if all(r.calls is not None for r in rows):
        lines += ["System calls that read, write or position file bytes, counted with `strace -c -f` in "
                  "one more run of each command, per MiB of the WAVE file (at 1 MiB the dynamic loader's "
                  "few reads of libraries weigh in):",
                  "",
                  "| Operation | File | xsndconv per MiB | xsndconv calls | floor per MiB | floor calls "
                  "| cp per MiB | cp calls |",
                  "|---|---|---|---|---|---|---|---|"]
        lines += [r.calls_markdown() for r in rows]
    else:
        lines += ["System calls were not counted: strace is not installed."]
    lines += ["",
              "Against the goal (CPU at most %.1fx the floor's, at most %d file-byte system calls per MiB, "
              "peak memory at most the file + %d MiB):" % (Row.GOAL_RATIO, Row.GOAL_CALLS_PER_MIB,
                                                           Row.GOAL_OVER_MIB),
              "",
              "| Operation | File | xsndconv / floor | met | calls per MiB | met | over the file | met |",
              "|---|---|---|---|---|---|---|---|"]
    lines += [r.goal_markdown() for r in rows]
    if web is not None:
        lines += [""] + web_markdown(*web)
    lines += ["", END_MARK]
    return "\n".join(lines)


def write_doc(block):
    if os.path.exists(DOC):
        with open(DOC) as f:
            text = f.read()
    else:
        text = "# Performance\n\n%s\n%s\n" % (BEGIN_MARK, END_MARK)
    begin, end = text.find(BEGIN_MARK), text.find(END_MARK)
    if begin < 0 or end < begin:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    else:
        text = text[:begin] + block + text[end + len(END_MARK):]
    os.makedirs(os.path.dirname(DOC), exist_ok=True)
    with open(DOC, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1M,100M,256M,1G", help="comma-separated file sizes (K, M, G)")
    parser.add_argument("--runs", type=int, default=7, help="runs per case below 512 MiB")
    parser.add_argument("--large-runs", type=int, default=7, help="runs per case from 512 MiB on")
    parser.add_argument("--tool", help="an xsndconv already built (skips the build)")
    parser.add_argument("--work", help="folder for the generated files (default: a new one in build/)")
    parser.add_argument("--keep", action="store_true", help="keep the generated files")
    parser.add_argument("--no-doc", action="store_true", help="print the results, leave docs/ alone")
    parser.add_argument("--web", default=WEB_PAGE, help="the built page's folder (default: build/web/web/page)")
    parser.add_argument("--no-web", action="store_true", help="leave out the page's row")
    options = parser.parse_args()
    sizes = [parse_size(s) for s in options.sizes.split(",")]
    if min(sizes) < 4096:
        sys.exit("bench: sizes of at least 4 KiB, please")
    if not os.path.exists(GNU_TIME):
        sys.exit("bench: GNU time is missing; run scripts/install-deps.sh")

    tool = os.path.abspath(options.tool) if options.tool else build_tool()
    floor = build_floor()
    os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)
    work = options.work or tempfile.mkdtemp(prefix="bench-data.", dir=os.path.join(ROOT, "build"))
    os.makedirs(work, exist_ok=True)

    # At most five files of the largest size exist at once: the input, the wrapped file, its
    # unwrapped copy, cp's copy and the floor's output.
    free = shutil.disk_usage(work).free
    need = 5 * max(sizes) + 256 * MIB
    if free < need:
        sys.exit("bench: %s free in %s, %s needed" % (size_label(free // MIB * MIB), work,
                                                          size_label(need // MIB * MIB)))

    rows = []
    try:
        for size in sizes:
            runs = options.large_runs if size >= LARGE else options.runs
            print("%s, %d runs each:" % (size_label(size), runs), flush=True)
            rows += compare(tool, floor, size, runs, work)
        web = None
        if not options.no_web:
            print("the page, %d MiB, %d runs:" % (WEB_MIB, options.runs), flush=True)
            web = web_row(os.path.abspath(options.web), tool, options.runs)
            print("  " + (web_markdown(*web)[-1]), flush=True)
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)

    block = markdown(rows, machine(os.path.dirname(work), options.tool), options.runs, options.large_runs, web)
    if options.no_doc:
        print(block)
    else:
        write_doc(block)
        print("bench: results written to " + os.path.relpath(DOC, ROOT))


if __name__ == "__main__":
    main()
