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

    python3 bench/heap-table.py [--program PATH] [--before PATH] [--runs 2] [--repetitions 5]
                                [--min-time 0.1] [--filter REGEX]
"""
import argparse
import json
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLUMNS = ("Pooled", "Glibc", "Mimalloc", "StdString")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "bench", "bench", "bench_stringheap_mimalloc"))
    parser.add_argument("--before", help="another build of the program, for a before column")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", default="0.1")
    parser.add_argument("--filter", default=".")
    args = parser.parse_args()
    rows = {}  # workload -> column -> ns
    order = []
    before = {}
    for _ in range(args.runs):
        collect(args, args.program, rows, order)
        if args.before:
            collect(args, args.before, before, [])
    if args.before:
        for workload, cells in rows.items():
            if "Pooled" in before.get(workload, {}):
                cells["Before"] = before[workload]["Pooled"]
    print_table(rows, order, bool(args.before))


def collect(args, program, rows, order):
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=" + args.min_time,
                          "--benchmark_repetitions=%d" % args.repetitions,
                          "--benchmark_filter=" + args.filter],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("run_type") != "iteration":
            continue
        workload, column = bench["run_name"].rsplit("/", 1)
        ns = bench["cpu_time"]
        if "items_per_second" in bench:
            ns = 1e9 / bench["items_per_second"]
        if workload not in rows:
            rows[workload] = {}
            order.append(workload)
        rows[workload][column] = min(ns, rows[workload].get(column, ns))


def print_table(rows, order, with_before):
    columns = (("Before",) if with_before else ()) + COLUMNS
    ratios = ("Pooled", "Before") if with_before else ("Pooled",)
    names = {"Before": "Pooled before"}
    print("| Row | %s | %s |" % (" | ".join(names.get(c, c) for c in columns),
                             " | ".join(names.get(r, r) + " / Mimalloc" for r in ratios)))
    print("|---" * (1 + len(columns) + len(ratios)) + "|")
    for workload in order:
        cells = rows[workload]
        text = ["%.1f ns" % cells[c] if c in cells else "" for c in columns]
        text += ["%.2f" % (cells[r] / cells["Mimalloc"]) if r in cells and "Mimalloc" in cells else ""
                 for r in ratios]
        print("| %s | %s |" % (workload, " | ".join(text)))


if __name__ == "__main__":
    main()
