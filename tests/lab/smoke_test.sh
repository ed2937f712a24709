#!/bin/bash
# Brings a lab of its own up, asks every peer once from the scanner namespace,
# tears the lab down and checks that nothing of it is left behind.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lab="$here/lab.py"
source "$here/leftovers.sh"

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
trap '"$lab" down --state "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
trap 'exit 130' INT TERM HUP

mounts_before="$(wc -l < /proc/self/mountinfo)"
machine_before="$(lab_machine_snapshot)"
t0=$(date +%s.%N)
"$lab" up --state "$state" --ttl 300
t1=$(date +%s.%N)
lab_record "$state"
echo "lab $LAB_RUN_ID is up"

status=0
"$lab" run --state "$state" -- "$here/probes.py" || status=$?

lab_record "$state"
t2=$(date +%s.%N)
"$lab" down --state "$state"
t3=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" \
  'BEGIN { printf "bring-up %.2f s, teardown %.2f s, together %.2f s\n", b - a, d - c, b - a + d - c }'

left="$(lab_leftovers)"
mounts_after="$(wc -l < /proc/self/mountinfo)"
[ "$mounts_after" = "$mounts_before" ] || left+=$'\n'"mounts: $mounts_before before, $mounts_after after"
if [ "$(lab_machine_snapshot)" != "$machine_before" ]; then
  left+=$'\n'"changes to the machine's own files: $(diff <(echo "$machine_before") <(lab_machine_snapshot) | tr '\n' ' ')"
fi
if [ -n "$left" ]; then
  echo "$left" | sed 's/^/FAIL left behind: /'
  exit 1
fi
echo "nothing left behind"
exit "$status"
