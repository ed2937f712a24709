#!/usr/bin/env bash
# Writes the rtnetlink seeds of corpus/rtnetlink: the kernel's link, route,
# nexthop and neighbour dumps of a private network namespace set up with a
# bridge port, multipath and IPv6 routes, a second table, routes through
# nexthop objects (compatibility mode off) and neighbour entries of several
# states. Root only; the namespace goes away on every way out.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ns="veltrane-fuzz-capture-$$"
ip netns add "$ns"
trap 'ip netns delete "$ns"' EXIT
inside() { ip netns exec "$ns" "$@"; }
# Created in the namespace: v0 is interface 2, v1 is 3, br0 is 4.
inside ip link add v0 type veth peer name v1
inside ip link add br0 type bridge
inside ip link set v1 master br0
for link in lo v0 v1 br0; do inside ip link set "$link" up; done
inside ip addr add 10.77.0.10/24 dev v0
inside ip addr add fd77:7:7::10/64 dev v0 nodad
inside ip route add default via 10.77.0.1 dev v0 metric 100
inside ip route add 10.99.0.0/16 nexthop via 10.77.0.2 dev v0 nexthop via 10.77.0.3 dev v0
inside ip route add 10.98.0.0/16 via 10.77.0.4 dev v0 table 100
inside ip -6 route add default via fe80::1 dev v0 metric 1024
inside sysctl -q -w net.ipv4.nexthop_compat_mode=0
inside ip nexthop add id 3 via 10.77.0.1 dev v0
inside ip -6 nexthop add id 4 via fe80::1 dev v0
inside ip nexthop add id 5 group 3
inside ip nexthop add id 6 blackhole
inside ip route add default nhid 5 metric 50
inside ip -6 route add default nhid 4 metric 10
inside ip neigh add 10.77.0.20 lladdr 02:00:00:00:00:20 dev v0 nud permanent
inside ip neigh add 10.77.0.21 lladdr 02:00:00:00:00:21 dev v0 nud stale
inside ip neigh add 10.77.0.22 lladdr 02:00:00:00:00:22 dev v0 nud noarp
inside ip neigh add fd77:7:7::20 lladdr 02:00:00:00:00:20 dev v0 nud reachable
inside ip neigh add fe80::1 lladdr 02:00:00:00:00:01 dev v0 nud permanent
inside python3 - "$here/corpus/rtnetlink" <<'PY'
import os, socket, struct, sys
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
RTM_GETLINK, RTM_GETROUTE, RTM_GETNEIGH, RTM_GETNEXTHOP = 18, 26, 30, 106
NLM_F_REQUEST, NLM_F_DUMP = 1, 0x300
requests = {
    "links": (RTM_GETLINK, struct.pack("=BxHiII", 0, 0, 0, 0, 0)),
    "routes-ipv4": (RTM_GETROUTE, struct.pack("=BBBBBBBBI", socket.AF_INET, 0, 0, 0, 0, 0, 0, 0, 0)),
    "routes-ipv6": (RTM_GETROUTE, struct.pack("=BBBBBBBBI", socket.AF_INET6, 0, 0, 0, 0, 0, 0, 0, 0)),
    "neighbours": (RTM_GETNEIGH, struct.pack("=BxxxiHBB", 0, 0, 0, 0, 0)),
    "nexthops": (RTM_GETNEXTHOP, struct.pack("=BBBBI", 0, 0, 0, 0, 0)),
}
for name, (kind, body) in requests.items():
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    s.bind((0, 0))
    s.send(struct.pack("=IHHII", 16 + len(body), kind, NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + body)
    done, part = False, 0
    while not done:
        data = s.recv(65536)
        with open(os.path.join(folder, f"{name}-{part}.bin"), "wb") as out:
            out.write(data)
        part += 1
        offset = 0
        while offset + 16 <= len(data):
            length, kind_seen = struct.unpack_from("=IH", data, offset)
            if kind_seen == 3 or length < 16:  # NLMSG_DONE
                done = True
                break
            offset += (length + 3) & ~3
    s.close()
PY
