#!/usr/bin/env python3
"""Peak unique memory (USS) of the tool's "scan", in the lab.

usage: tests/lab/lab.py run --state DIR -- discovery/cli/scan_memory.py TOOL [RUNS] [COMMAND...]

USS is what the process alone holds: Private_Clean plus Private_Dirty in
/proc/PID/smaps_rollup. It is sampled every half millisecond from start to
end, and the peak and the last sample of each run are printed. COMMAND
defaults to "scan"; "vendor-info" sends nothing and may also run outside the
lab (the guard still asks for the lab for anything else).
"""
import os
import statistics
import subprocess
import sys
import time


def unique_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            fields = dict(line.split()[:2] for line in f if line.split() and line.split()[0].endswith(":"))
    except (OSError, ValueError):
        return None
    if "Private_Clean:" not in fields:
        return None
    return int(fields["Private_Clean:"]) + int(fields["Private_Dirty:"])


def main():
    tool = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    command = sys.argv[3:] or ["scan"]
    if command != ["vendor-info"]:
        guard = os.environ.get("VELTRANE_LAB_GUARD")
        if not guard or subprocess.run(["sh", guard]).returncode != 0:
            print("skipped: not inside the lab")
            sys.exit(77)
    peaks = []
    for _ in range(runs):
        process = subprocess.Popen([tool, *command], stdout=subprocess.DEVNULL)
        samples = []
        while process.poll() is None:
            value = unique_kib(process.pid)
            if value:
                samples.append(value)
            time.sleep(0.0005)
        peaks.append(max(samples))
        print(f"{' '.join(command)}: peak USS {max(samples) / 1024:.2f} MiB, last {samples[-1] / 1024:.2f} MiB "
              f"({len(samples)} samples)")
    print(f"peak USS over {runs} runs: median {statistics.median(peaks) / 1024:.2f} MiB, "
          f"highest {max(peaks) / 1024:.2f} MiB")


if __name__ == "__main__":
    main()
