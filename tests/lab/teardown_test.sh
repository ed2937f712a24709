#!/bin/bash
# The lab ends completely however it ends: torn down twice, its supervisor or
# the process above it killed, its time to live run out, its bring-up interrupted.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lab="$here/lab.py"
source "$here/leftovers.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "teardown: the lab needs root; skipped"
  exit 77
fi

state="$(mktemp -d /tmp/veltrane-lab-teardown.XXXXXX)"
trap '"$lab" down --state "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
trap 'exit 130' INT TERM HUP
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
field() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$state/state.json" "$1"; }

echo "== down, then down again"
"$lab" up --state "$state" --ttl 120 >/dev/null
lab_record "$state"
"$lab" down --state "$state" >/dev/null
lab_wait_gone 5 || fail "after down"
out="$("$lab" down --state "$state")" || fail "a second down failed"
grep -q "nothing to tear down" <<< "$out" || fail "a second down said: $out"

echo "== the supervisor killed outright"
"$lab" up --state "$state" --ttl 120 >/dev/null
lab_record "$state"
kill -KILL "$(field supervisor)"
LAB_CHECK_FILES=0 lab_wait_gone 5 || fail "after SIGKILL of the supervisor"
status=0; "$lab" run --state "$state" -- true 2>/dev/null || status=$?
[ "$status" = 1 ] || fail "run in a dead lab gave status $status"
"$lab" down --state "$state" >/dev/null
lab_wait_gone 5 || fail "after down of a dead lab"

echo "== the process above the supervisor killed"
"$lab" up --state "$state" --ttl 120 >/dev/null
lab_record "$state"
kill -KILL "$(field outer)"
LAB_CHECK_FILES=0 lab_wait_gone 10 || fail "after SIGKILL of unshare"
"$lab" down --state "$state" >/dev/null

echo "== time to live over"
"$lab" up --state "$state" --ttl 1 >/dev/null
lab_record "$state"
LAB_CHECK_FILES=0 lab_wait_gone 10 || fail "after the time to live"
"$lab" down --state "$state" >/dev/null

echo "== a process kept in the lab's network, then its namespace numbers reused"
"$lab" up --state "$state" --ttl 120 >/dev/null
netns="$(/usr/bin/python3 -c '
import json, os, sys
s = json.load(open(sys.argv[1]))
root = "/proc/%d" % s["supervisor"]
print(" ".join(str(os.stat("%s/root/proc/%d/ns/net" % (root, p)).st_ino) for p in s["namespaces"].values()))' "$state/state.json")"
"$lab" run --state "$state" -- sleep 60 &
kept=$!
sleep 0.5
lab_record "$state"
"$lab" down --state "$state" >/dev/null
grep -q "^process $kept " <<< "$(lab_leftovers)" || fail "a process left in the lab's network went unnoticed"
kill "$kept"; wait "$kept" 2>/dev/null || true
lab_wait_gone 5 || fail "after the kept process ended"
# A second lab takes the freed namespace numbers, as another test's lab would.
other="$(mktemp -d /tmp/veltrane-lab-teardown-other.XXXXXX)"
"$lab" up --state "$other" --ttl 60 >/dev/null
reused="$(/usr/bin/python3 -c '
import glob, os, sys
mine = set(sys.argv[1].split())
print(sum(1 for p in glob.glob("/proc/[0-9]*") if os.path.exists(p + "/ns/net") and str(os.stat(p + "/ns/net").st_ino) in mine))' "$netns" 2>/dev/null || echo "?")"
echo "   $reused processes of a second lab are in namespaces numbered as the first lab's were"
left="$(lab_leftovers)"
"$lab" down --state "$other" >/dev/null
rm -rf "$other"
[ -z "$left" ] || fail "a second lab taken for leftovers of the first: $left"

echo "== bring-up interrupted"
LAB_RECORD="" LAB_RUN_ID=""
"$lab" up --state "$state" --ttl 120 >/dev/null 2>&1 &
up=$!
sleep 1
kill -INT "$up"
status=0; wait "$up" || status=$?
[ "$status" != 0 ] || fail "an interrupted bring-up reported success"
lab_wait_gone 10 || fail "after an interrupted bring-up"

[ "$failures" = 0 ] || exit 1
echo "every way of ending left nothing behind"
