#!/bin/sh
# Whole-process timings of probing rounds inside a lab of their own: how long
# after the 2.5 s window each round ends, the CPU the process used and its
# peak memory. With "flood", in the flood lab (lab.py up --flood).
#   discovery/probe/probe_round_bench.sh BUILD_DIR [RUNS] [flood]
# BUILD_DIR is a Release build with benchmarks; needs root (exit 77 otherwise).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: probe_round_bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
flood=
[ "${3:-}" = flood ] && flood=--flood
bench="$build/discovery/probe/probe_round_bench"
[ -x "$bench" ] || { echo "no $bench; build with -DVELTRANE_BENCHMARKS=ON" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for the lab; skipped" >&2; exit 77; }

state="$build/probe-round-bench-lab"
lab="$root/tests/lab/lab.py"
"$lab" up $flood --replace --ttl 600 --state "$state" >/dev/null
trap '"$lab" down --state "$state" >/dev/null 2>&1 || true' EXIT INT TERM

# The wrapper reports the CPU of the benchmark process alone, from its start
# to its exit: CPU times survive exec, so it subtracts what the runner's own
# children had used before.
wrapper='import resource, subprocess, sys
cpu = lambda u: u.ru_utime + u.ru_stime
before = cpu(resource.getrusage(resource.RUSAGE_CHILDREN))
subprocess.run(sys.argv[1:], check=True)
after = cpu(resource.getrusage(resource.RUSAGE_CHILDREN))
print("  process_cpu_ms=%.1f" % ((after - before) * 1000))'

i=0
while [ "$i" -lt "$runs" ]; do
  "$lab" run --state "$state" -- python3 -c "$wrapper" "$bench"
  i=$((i + 1))
done
