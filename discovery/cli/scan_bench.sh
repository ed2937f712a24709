#!/usr/bin/env bash
# Whole-process cost of "scan" in the lab (wall time, CPU time, peak memory),
# next to `nmap -sn` on the same subnet. Runs only inside the lab:
#   tests/lab/lab.py run --state DIR -- discovery/cli/scan_bench.sh build/release/bin/veltrane_local_devices [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../tests/lab/lab_guard.sh"
lab_guard || exit 77

tool="$1"
runs="${2:-5}"

measure() {  # label, command...
  local label="$1"; shift
  local i record
  record="$(mktemp)"
  for i in $(seq "$runs"); do
    /usr/bin/time -o "$record" -f '%e %U %S %M' "$@" >/dev/null 2>&1
    cat "$record"
  done | awk -v label="$label" -v runs="$runs" '
    { wall += $1; cpu += $2 + $3; if ($4 > peak) peak = $4 }
    END { printf "%-28s wall %.3f s   cpu %.0f ms   peak rss %.1f MB   (mean of %d)\n",
                 label, wall / runs, cpu * 1000 / runs, peak / 1024, runs }'
  rm -f "$record"
}

measure "veltrane_local_devices scan" "$tool" scan

# As an ordinary user where no group may open an ICMP datagram socket (the
# kernel default, set here in the scanner's namespace only): with the file
# capability (raw socket, then no capability), and without (UDP nudge).
if command -v setcap >/dev/null && command -v setpriv >/dev/null; then
  copies="$(mktemp -d)"
  ping_groups="$(cat /proc/sys/net/ipv4/ping_group_range)"
  trap 'echo "$ping_groups" > /proc/sys/net/ipv4/ping_group_range; rm -rf "$copies"' EXIT
  chmod 755 "$copies"
  cp "$(dirname "$tool")/../VeltraneMACVendors.txt" "$copies/"
  mkdir "$copies/plain" "$copies/capable"
  cp "$tool" "$copies/plain/"
  cp "$tool" "$copies/capable/"
  setcap cap_net_raw+ep "$copies/capable/$(basename "$tool")"
  echo "1 0" > /proc/sys/net/ipv4/ping_group_range
  nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  measure "scan, root, raw socket" "$tool" scan
  measure "scan, nobody, cap_net_raw" "${nobody[@]}" "$copies/capable/$(basename "$tool")" scan
  measure "scan, nobody, UDP nudge" "${nobody[@]}" "$copies/plain/$(basename "$tool")" scan
fi

if command -v nmap >/dev/null; then
  measure "nmap -sn $VELTRANE_LAB_SUBNET" nmap -sn -n "$VELTRANE_LAB_SUBNET"
fi
