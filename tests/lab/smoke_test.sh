#!/bin/bash
# Brings a lab of its own up, asks every peer once from the scanner namespace,
# tears the lab down and checks that nothing of it is left behind.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lab="$here/lab.py"

if [ "$(id -u)" -ne 0 ]; then
  echo "smoke: the lab needs root; skipped"
  exit 77
fi

# Outside any lab the guard must refuse.
if env -u VELTRANE_LAB "$here/lab_guard.sh" 2>/dev/null; then
  echo "FAIL the guard accepted the machine's own namespace"
  exit 1
fi

state="$(mktemp -d /tmp/veltrane-lab-smoke.XXXXXX)"
cleanup() {
  "$lab" down --state "$state" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mounts_before="$(wc -l < /proc/self/mountinfo)"
t0=$(date +%s.%N)
"$lab" up --state "$state" --ttl 300
t1=$(date +%s.%N)

# What must be gone afterwards: the lab's processes and network namespaces.
read -r run_id supervisor outer < <(/usr/bin/python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
print(s["runId"], s["supervisor"], s["outer"])' "$state/state.json")
netns="$(/usr/bin/python3 -c '
import json, os, sys
s = json.load(open(sys.argv[1]))
root = "/proc/%d" % s["supervisor"]
paths = [f"{root}/ns/net"] + [f"{root}/root/proc/{p}/ns/net" for p in s["namespaces"].values()]
print(" ".join(str(os.stat(p).st_ino) for p in paths))' "$state/state.json")"
count=$(wc -w <<< "$netns")
echo "lab $run_id: $count network namespaces"

status=0
"$lab" run --state "$state" -- "$here/probes.py" || status=$?

t2=$(date +%s.%N)
"$lab" down --state "$state"
t3=$(date +%s.%N)

left=()
for pid in "$supervisor" "$outer"; do
  if [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
    left+=("process $pid")
  fi
done
for p in /proc/[0-9]*; do
  if { tr "\\0" " " < "$p/cmdline"; } 2>/dev/null | grep -q -- "--run-id $run_id"; then
    left+=("process ${p#/proc/}")
  fi
  ino=$(stat -L -c %i "$p/ns/net" 2>/dev/null) || continue
  for n in $netns; do
    [ "$ino" = "$n" ] && left+=("network namespace $n held by ${p#/proc/}")
  done
done
if grep -qE ' lab-(run|tmp|sys) ' /proc/self/mountinfo; then left+=("lab mount"); fi
mounts_after="$(wc -l < /proc/self/mountinfo)"
[ "$mounts_after" = "$mounts_before" ] || left+=("mounts: $mounts_before before, $mounts_after after")
if [ -n "$(ls -A "$state")" ]; then left+=("files in $state: $(ls -A "$state" | tr '\n' ' ')"); fi
if [ -n "$(find /tmp /run /dev/shm -maxdepth 2 -name "*$run_id*" 2>/dev/null)" ]; then
  left+=("files named after the run")
fi

awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" \
  'BEGIN { printf "bring-up %.2f s, teardown %.2f s, together %.2f s\n", b - a, d - c, b - a + d - c }'
if [ ${#left[@]} -gt 0 ]; then
  printf 'FAIL left behind: %s\n' "${left[@]}"
  exit 1
fi
echo "nothing left behind"
exit "$status"
