#!/usr/bin/env python3
"""Replays a harness's inputs and reports what they cost.

usage: cost_per_byte.py HARNESS_BINARY FOLDER... [--runs N]

Each input runs N times in one process (libFuzzer's replay of files). The
report: executions per second over all inputs, the median cost per byte, and
the inputs whose cost per byte is furthest above it; an input far above the
median (100 times) points at work that grows faster than the input. Inputs
count as at least 64 bytes, so that the fixed cost of a call does not make
short inputs look expensive.
"""
import argparse
import pathlib
import re
import statistics
import subprocess

EXECUTED = re.compile(r"^Executed (.+) in (\d+) ms$")


def replay(binary, files, runs):
    times = {}
    for start in range(0, len(files), 200):
        batch = files[start:start + 200]
        result = subprocess.run([binary, f"-runs={runs}", *map(str, batch)],
                                capture_output=True, text=True, errors="replace")
        for line in result.stderr.splitlines():
            match = EXECUTED.match(line)
            if match:
                times[match.group(1)] = int(match.group(2)) / 1000 / runs
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--runs", type=int, default=50)
    arguments = parser.parse_args()
    files = sorted(p for folder in arguments.folders for p in pathlib.Path(folder).iterdir() if p.is_file())
    times = replay(arguments.binary, files, arguments.runs)
    sizes = {str(p): p.stat().st_size for p in files}
    per_byte = {name: seconds / max(sizes[name], 64) for name, seconds in times.items()}
    median = statistics.median(per_byte.values())
    total = sum(times.values())
    print(f"{len(times)} inputs, {len(times) / total:.0f} executions/s, "
          f"median {median * 1e9:.1f} ns/byte")
    for name in sorted(per_byte, key=per_byte.get, reverse=True)[:3]:
        print(f"  {per_byte[name] / median:6.1f} x median  {sizes[name]:7} bytes  "
              f"{times[name] * 1e6:9.1f} us  {pathlib.Path(name).name}")


if __name__ == "__main__":
    main()
