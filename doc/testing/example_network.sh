#!/bin/bash
# example_network.sh COMMAND...: runs COMMAND (root only) in a network namespace
# of its own holding the interfaces that the manual pages' examples show:
# br-lan (a bridge, 192.168.1.2/24, with a port that is not offered), WAN
# (203.0.113.7/24 and 2001:db8:7::7/64) and eth0.100 (IPv6 only), with default
# routes through 203.0.113.1 and fe80::1 on WAN and 192.168.1.1 on br-lan.
# The other ends of the links wait in a second private namespace; nothing
# reaches this machine's own network. Exit status 77 when it cannot be built.
set -euo pipefail
if [ -z "${EXAMPLE_NETWORK_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "example network: needs root, unshare and ip; skipped" >&2
    exit 77
  fi
  EXAMPLE_NETWORK_INSIDE=1 exec unshare --net --mount --propagation private -- "$0" "$@"
fi

# A fresh /sys, so that the tool sees this namespace's links there too.
mount -t sysfs sysfs /sys
if [ "$(ls /sys/class/net)" != lo ]; then
  echo "example network: not inside a namespace of its own" >&2
  exit 77
fi
ip link set lo up
unshare --net sleep infinity &
peers=$!
trap 'kill "$peers" 2>/dev/null || true' EXIT
# The peers' namespace exists once sleep runs in it.
for _ in $(seq 100); do
  [ "$(readlink /proc/$peers/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.01
done
link() {  # link NAME PEER: a veth pair, its peer in the other namespace and up
  ip link add "$1" type veth peer name "$2"
  ip link set "$2" netns "$peers"
  nsenter --target "$peers" --net ip link set "$2" up
}
ip link add br-lan type bridge forward_delay 0
link lan0 lan0p
ip link set lan0 master br-lan
link WAN wanp
link eth0.100 vlanp
ip addr add 192.168.1.2/24 dev br-lan
ip addr add 203.0.113.7/24 dev WAN
ip -6 addr add 2001:db8:7::7/64 dev WAN nodad
ip -6 addr add 2001:db8:100::5/64 dev eth0.100 nodad
for name in lan0 br-lan WAN eth0.100; do ip link set "$name" up; done
# Routes need their links running.
for _ in $(seq 200); do
  running=0
  for name in br-lan WAN eth0.100; do
    [ "$(cat "/sys/class/net/$name/operstate")" = up ] && running=$((running + 1))
  done
  [ "$running" = 3 ] && break
  sleep 0.02
done
ip route add default via 203.0.113.1 dev WAN
ip route add default via 192.168.1.1 dev br-lan metric 100
ip -6 route add default via fe80::1 dev WAN
"$@"
