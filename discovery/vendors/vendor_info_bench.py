#!/usr/bin/env python3
"""Whole-process cost of "vendor-info": wall time and peak resident memory.

usage: vendor_info_bench.py TOOL [RUNS]

Compares "vendor-info" (reads and loads the shipped copy) with a run that
loads nothing (no command word: the error document), so the difference is
what the registry costs. Uses an empty data folder, never the user's own.
Each run goes through /usr/bin/time (Debian's "time"): a child forked from
this Python process would start with Python's resident pages and inflate
its own peak.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def measure(tool, arguments, runs, environment):
    times, peaks = [], []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile("r") as report:
            start = time.perf_counter()
            subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", tool, *arguments],
                           stdout=subprocess.DEVNULL, env=environment)
            times.append(time.perf_counter() - start)
            peaks.append(int(report.read().split()[-1]))  # KiB
    return statistics.median(times) * 1000, statistics.median(peaks) / 1024


def main():
    tool = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory() as data:
        environment = dict(os.environ, XDG_DATA_HOME=data)
        base_ms, base_mb = measure(tool, [], runs, environment)
        info_ms, info_mb = measure(tool, ["vendor-info"], runs, environment)
    print(f"baseline (no command)  {base_ms:7.2f} ms  {base_mb:6.2f} MiB max RSS")
    print(f"vendor-info            {info_ms:7.2f} ms  {info_mb:6.2f} MiB max RSS")
    print(f"registry's share       {info_ms - base_ms:7.2f} ms  {info_mb - base_mb:6.2f} MiB")


if __name__ == "__main__":
    main()
