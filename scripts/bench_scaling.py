#!/usr/bin/env python3
"""Turns the JSON of korvant_bench's scaling benchmarks into Markdown tables and, when
gnuplot is there, a PNG of time per message against message size.

    scripts/bench_scaling.py BENCH.json [PLOT.png]
"""
import json
import shutil
import subprocess
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]


def size_rows(benchmarks):
    rows = []
    for b in benchmarks:
        if b["name"].startswith("BM_PipelineSynthetic/"):
            size = int(b["bytes"])
            ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1000.0
            rows.append((size, ms))
    return sorted(rows)


def thread_rows(benchmarks):
    rows = []
    for b in benchmarks:
        if b["name"].startswith("BM_PipelineThreads/"):
            rows.append((int(b["threads"]), b["items_per_second"]))
    return sorted(rows)


def human(size):
    return f"{size // 1024} KB" if size < 1 << 20 else f"{size // (1 << 20)} MB"


def plot(rows, png):
    if not shutil.which("gnuplot") or not rows:
        return False
    data = "\n".join(f"{size / 1024:.0f} {ms:.4f}" for size, ms in rows)
    script = f"""set terminal pngcairo size 640,400
set output '{png}'
set logscale xy
set xlabel 'message size (KB)'
set ylabel 'filter time per message (ms)'
set grid
set key off
plot '-' using 1:2 with linespoints lw 2 pt 7
{data}
e
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


def main():
    benchmarks = load(sys.argv[1])
    sizes = size_rows(benchmarks)
    print("| message size | filter time per message (ms) | MB per second |")
    print("|---:|---:|---:|")
    for size, ms in sizes:
        print(f"| {human(size)} | {ms:.2f} | {size / (1 << 20) / (ms / 1000):.1f} |")
    print()
    threads = thread_rows(benchmarks)
    single = threads[0][1] if threads else 0
    print("| filter threads | corpus messages per second | vs one thread |")
    print("|---:|---:|---:|")
    for count, rate in threads:
        print(f"| {count} | {rate:.0f} | {rate / single:.2f}x |")
    if len(sys.argv) > 2 and plot(sizes, sys.argv[2]):
        print(f"\nPlot: {sys.argv[2]}")


if __name__ == "__main__":
    main()
