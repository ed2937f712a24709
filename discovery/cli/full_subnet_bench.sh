#!/usr/bin/env bash
# A full /24 of present hosts, and how completely and how fast "scan" lists
# them: 252 hosts, each a network namespace of its own on one bridge, besides
# the scanner. Everything lives in namespaces this script makes (a PID
# namespace ends them all when it exits); it sends nothing anywhere else.
# The system time includes the kernel's work for the whole simulated link
# (every ARP broadcast copied to 252 ports), done in the sender's context.
#   discovery/cli/full_subnet_bench.sh TOOL [RUNS] [HOSTS]
# Needs root (exit 77 otherwise).
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for its namespaces; skipped" >&2; exit 77; }
  tool="$(realpath "${1:?usage: full_subnet_bench.sh TOOL [RUNS] [HOSTS]}")"
  exec unshare --net --pid --fork --mount-proc --mount --propagation private \
    "$0" --inside "$tool" "${2:-5}" "${3:-252}"
fi
tool="$2"
runs="$3"
hosts="$4"

# A namespace that was just made holds nothing but its loopback.
if [ "$(ip -o link show | grep -vc ': lo:')" != 0 ]; then
  echo "not inside a fresh network namespace; nothing sent" >&2
  exit 77
fi
ip link set lo up
sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
# This namespace's own devices in /sys, as the tool reads them.
mount -t sysfs bench-sys /sys

# Another network namespace, held by a sleeping process; prints its pid.
hold() {
  unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
  local pid=$!
  local own
  own="$(readlink /proc/self/ns/net)"
  while [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own" ] || [ ! -e "/proc/$pid/ns/net" ]; do
    sleep 0.005
  done
  echo "$pid"
}

started=$(date +%s.%N)
switch=$(hold)
nsenter -t "$switch" -n sh -c '
  sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip link add br0 type bridge forward_delay 0 stp_state 0 mcast_snooping 0
  ip link set br0 up'
ip link add scan0 type veth peer name port1 netns "$switch"
ip addr add 10.200.0.1/24 dev scan0
ip link set scan0 up
ports="link set port1 master br0
link set port1 up"
for i in $(seq 2 $((hosts + 1))); do
  host=$(hold)
  nsenter -t "$host" -n sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip link add "port$i" netns "$switch" type veth peer name eth0 netns "$host"
  nsenter -t "$host" -n ip -batch - <<EOF
link set lo up
addr add 10.200.0.$i/24 dev eth0
link set eth0 up
EOF
  ports="$ports
link set port$i master br0
link set port$i up"
done
echo "$ports" | nsenter -t "$switch" -n ip -batch -
awk -v n="$hosts" -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "built %d hosts in %.1f s\n", n, b - a }'
for _ in $(seq 100); do
  [ "$(cat /sys/class/net/scan0/operstate)" = up ] && break
  sleep 0.05
done

measure() {  # label, command...
  local label="$1"; shift
  local record out
  record="$(mktemp)"
  out="$(mktemp)"
  for _ in $(seq "$runs"); do
    # From a table that knows nobody, so the scan learns every address itself.
    ip neigh flush dev scan0
    /usr/bin/time -o "$record" -f '%e %U %S %M' "$@" scan scan0 > "$out" 2>/dev/null
    listed=$(tail -n 1 "$out" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(sum(1 for x in d["devices"] if x.get("mac") and x["status"] != "This Mac"))')
    echo "$(cat "$record") $listed"
  done | awk -v label="$label" -v runs="$runs" -v hosts="$hosts" '
    { wall += $1; user += $2; sys += $3; if ($4 > peak) peak = $4; if (min == "" || $5 < min) min = $5 }
    END { printf "%-30s %d of %d listed with hardware addresses (fewest of %d runs), wall %.3f s, user %.0f ms, system %.0f ms, peak rss %.1f MB\n",
                 label, min, hosts, runs, wall / runs, user * 1000 / runs, sys * 1000 / runs, peak / 1024 }'
  rm -f "$record" "$out"
}

echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range
measure "scan, ICMP datagram socket" "$tool"
echo "1 0" > /proc/sys/net/ipv4/ping_group_range
measure "scan, root, raw ICMP socket" "$tool"
if command -v setpriv >/dev/null; then
  measure "scan, nobody, UDP nudge" setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$tool"
fi
