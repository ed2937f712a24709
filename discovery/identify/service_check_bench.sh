#!/usr/bin/env bash
# Whole-command cost of "check-services" in the lab: against a host that refuses
# every port, and against one that drops every packet. Runs only inside the lab:
#   tests/lab/lab.py run --state DIR -- discovery/identify/service_check_bench.sh TOOL [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../tests/lab/lab_guard.sh"
lab_guard || exit 77

tool="$1"
runs="${2:-10}"

host_field() {  # host name, field
  python3 -c 'import json,os,sys
lab = json.load(open(os.environ["VELTRANE_LAB_FILE"]))
print(next(h for h in lab["hosts"] if h["name"] == sys.argv[1])[sys.argv[2]])' "$1" "$2"
}

measure() {  # label, host
  local label="$1" ip mac i
  ip="$(host_field "$2" ipv4)"
  mac="$(host_field "$2" hardware)"
  for i in $(seq "$runs"); do
    # The device in the neighbour table, as a scan would have left it.
    ip neigh replace "$ip" lladdr "$mac" nud reachable dev "$VELTRANE_LAB_INTERFACE"
    local start end
    start=$(date +%s.%N)
    "$tool" check-services "$VELTRANE_LAB_INTERFACE" "$ip" "$mac" >/dev/null
    end=$(date +%s.%N)
    echo "$start $end"
  done | awk -v label="$label" '{ t = ($2 - $1) * 1000; sum += t; if (t > max) max = t }
    END { printf "%-34s mean %.1f ms   max %.1f ms   (%d runs)\n", label, sum / NR, max, NR }'
}

measure "refuses every port (phone)" phone
measure "drops every packet (quiet)" quiet
