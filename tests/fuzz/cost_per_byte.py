#!/usr/bin/env python3
"""Replays a harness's inputs and reports what they cost.

usage: cost_per_byte.py HARNESS_BINARY FOLDER... [--runs N]

Each input runs N times in one process (libFuzzer's replay of files, timed
in whole milliseconds, so N should make an input take several). The report:
executions per second over all inputs; the fixed cost of a call (the
cheapest input); and, for inputs of at least 256 bytes, the cost per byte
above that fixed cost: its median and the inputs furthest above it. An input
100 times above the median points at work that grows faster than the input.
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
    parser.add_argument("--runs", type=int, default=100)
    arguments = parser.parse_args()
    files = sorted(p for folder in arguments.folders for p in pathlib.Path(folder).iterdir() if p.is_file())
    times = replay(arguments.binary, files, arguments.runs)
    sizes = {str(p): p.stat().st_size for p in files}
    total = sum(times.values())
    fixed = min(times.values())
    per_byte = {name: (seconds - fixed) / sizes[name] for name, seconds in times.items() if sizes[name] >= 256}
    print(f"{len(times)} inputs, {len(times) / total:.0f} executions/s, fixed cost {fixed * 1e6:.1f} us")
    if not per_byte:
        return
    median = statistics.median(per_byte.values())
    print(f"  {len(per_byte)} inputs of 256 bytes or more: median {median * 1e9:.1f} ns/byte above the fixed cost")
    for name in sorted(per_byte, key=per_byte.get, reverse=True)[:3]:
        ratio = per_byte[name] / median if median > 0 else float("inf")
        print(f"  {ratio:6.1f} x median  {sizes[name]:7} bytes  {times[name] * 1e6:9.1f} us  "
              f"{pathlib.Path(name).name}")


if __name__ == "__main__":
    main()
