#!/usr/bin/env python3
"""Runs bench_stringheap_mimalloc and prints its rows as one markdown table, an allocator per
column: Pooled, Glibc, Mimalloc (and StdString for the string rows), then Pooled / Mimalloc.

The best of --repetitions runs of each row in each of --runs runs of the program (CPU time per
iteration; per block for the Batch and Mixed rows, which hand out many): on a shared machine
other jobs only ever add time, so the best run is the one least disturbed, and runs of the whole
program spread a row's repetitions over time. Not part of the tests.

With --before, a second build of the program (another commit of the heap) runs in turn with the
first, run for run, and its Pooled figures make a "Pooled before" column and a Before / Mimalloc
ratio (against the Mimalloc figure of the first program).

With --preloaded, bench_stringheap (beside the program) also runs in turn with it, with mimalloc's
library preloaded as the process's allocator, and its Glibc rows, which then run on mimalloc,
make a "Mimalloc preloaded" column: a check of the Mimalloc column against mimalloc as a program
that runs on it uses it (in that process the rows' pages may or may not hold other blocks of the
program, which changes some rows; see docs/performance.md).

    python3 bench/heap-table.py [--program PATH] [--before PATH] [--preloaded] [--runs 2] [--repetitions 5]
                                [--min-time 0.1] [--filter REGEX]
"""
import argparse
import json
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLUMNS = ("Pooled", "Glibc", "Mimalloc", "StdString")
NAMES = {"Before": "Pooled before", "Preloaded": "Mimalloc preloaded"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "bench", "bench", "bench_stringheap_mimalloc"))
    parser.add_argument("--before", help="another build of the program, for a before column")
    parser.add_argument("--preloaded", action="store_true",
                        help="add mimalloc preloaded as the allocator of bench_stringheap as a column")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", default="0.1")
    parser.add_argument("--filter", default=".")
    args = parser.parse_args()
    rows = {}  # workload -> column -> ns
    order = []
    before = {}
    preloaded = {}
    if args.preloaded:
        plain_program = os.path.join(os.path.dirname(args.program), "bench_stringheap")
        environment = dict(os.environ, LD_PRELOAD=mimalloc_library(args.program))
    for _ in range(args.runs):
        collect(args, args.program, rows, order)
        if args.before:
            collect(args, args.before, before, [])
        if args.preloaded:
            collect(args, plain_program, preloaded, [], environment, "/Glibc$")
    for workload, cells in rows.items():
        if "Pooled" in before.get(workload, {}):
            cells["Before"] = before[workload]["Pooled"]
        if "Glibc" in preloaded.get(workload, {}):
            cells["Preloaded"] = preloaded[workload]["Glibc"]
    print_table(rows, order, bool(args.before), args.preloaded)


def mimalloc_library(program):
    """The mimalloc library that the program links, as ldd finds it."""
    listing = subprocess.run(["ldd", program], check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in listing.splitlines():
        if "libmimalloc" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    raise SystemExit("heap-table: %s does not link mimalloc" % program)


def collect(args, program, rows, order, environment=None, columns=None):
    # Google Benchmark takes one filter: with columns, the user's filter is applied to its rows here.
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=" + args.min_time,
                          "--benchmark_repetitions=%d" % args.repetitions,
                          "--benchmark_filter=" + (columns or args.filter)],
                         check=True, stdout=subprocess.PIPE, text=True, env=environment).stdout
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("run_type") != "iteration":
            continue
        if columns and not re.search(args.filter, bench["run_name"]):
            continue
        workload, column = bench["run_name"].rsplit("/", 1)
        ns = bench["cpu_time"]
        if "items_per_second" in bench:
            ns = 1e9 / bench["items_per_second"]
        if workload not in rows:
            rows[workload] = {}
            order.append(workload)
        rows[workload][column] = min(ns, rows[workload].get(column, ns))


def print_table(rows, order, with_before, with_preloaded):
    columns = (("Before",) if with_before else ()) + COLUMNS[:3] + \
        (("Preloaded",) if with_preloaded else ()) + COLUMNS[3:]
    ratios = ("Pooled", "Before") if with_before else ("Pooled",)
    headers = [NAMES.get(r, r) + " / Mimalloc" for r in ratios]
    if with_preloaded:
        # Against the faster of mimalloc's two figures, so that neither way of running it flatters
        # the pooled heap.
        headers.append("Pooled / faster Mimalloc")
    print("| Row | %s | %s |" % (" | ".join(NAMES.get(c, c) for c in columns), " | ".join(headers)))
    print("|---" * (1 + len(columns) + len(headers)) + "|")
    for workload in order:
        cells = rows[workload]
        text = ["%.1f ns" % cells[c] if c in cells else "" for c in columns]
        text += ["%.2f" % (cells[r] / cells["Mimalloc"]) if r in cells and "Mimalloc" in cells else ""
                 for r in ratios]
        if with_preloaded:
            fastest = min(cells.get("Mimalloc", float("inf")), cells.get("Preloaded", float("inf")))
            text.append("%.2f" % (cells["Pooled"] / fastest) if "Pooled" in cells and fastest < float("inf")
                        else "")
        print("| %s | %s |" % (workload, " | ".join(text)))


if __name__ == "__main__":
    main()
