"""Builds the lab inside its own namespaces, keeps it running and tears it down.

Started by lab.py as process 1 of fresh PID, mount, network and UTS namespaces:
its network namespace is the switch (the bridge lives here), and when it exits
for any reason the kernel ends every process of the lab, which frees every
namespace and mount with it. Nothing is created in the machine's own network.
"""

import argparse
import ipaddress
import json
import os
import signal
import subprocess
import sys
import time
import xml.sax.saxutils

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import topology  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
LOG = "/run/lab/log"
READY_TIMEOUT = 15.0
# Peers see the system's own programs only, whatever the caller's PATH holds.
PEER_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}


class Teardown(Exception):
    pass


def on_signal(signum, _frame):
    raise Teardown(signal.Signals(signum).name)


def run(cmd, input=None):
    r = subprocess.run(cmd, input=input, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip() or r.stdout.strip()}")
    return r.stdout


class Namespace:
    """A host's network, UTS and mount namespaces, held open by one sleeping process."""

    def __init__(self, name):
        self.name = name
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--uts", "--mount", "--propagation", "private",
             "--", "sleep", "infinity"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        # The holder is ready once unshare has exec'd sleep.
        while open(f"/proc/{self.holder.pid}/comm").read().strip() != "sleep":
            if time.monotonic() > deadline or self.holder.poll() is not None:
                raise RuntimeError(f"namespace {name} did not come up")
            time.sleep(0.002)

    @property
    def pid(self):
        return self.holder.pid

    def enter(self, *kinds):
        return ["nsenter", "-t", str(self.pid)] + [f"--{k}" for k in kinds] + ["--"]

    def ip(self, commands):
        run(self.enter("net") + ["ip", "-batch", "-"], input="\n".join(commands) + "\n")

    def sh(self, script):
        run(self.enter("net", "uts", "mount") + ["sh", "-ec", script])

    def write(self, path, text, mode=0o644):
        # Written through the holder's root, so it lands in the host's private mounts.
        full = f"/proc/{self.pid}/root{path}"
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)

    def listening(self):
        out = run(self.enter("net") + ["ss", "-Hlntu"])
        ports = set()
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 5:
                ports.add((fields[0], int(fields[4].rsplit(":", 1)[1])))
        return ports


def sysctls(ns, *pairs):
    run(ns.enter("net") + ["sysctl", "-q", "-w"] + [f"{k}={v}" for k, v in pairs])


class Lab:
    def __init__(self, plan):
        self.plan = plan
        self.namespaces = {}
        self.peers = []   # (host, peer name, Popen, ready test)

    # -- bring-up ---------------------------------------------------------

    def build(self):
        os.makedirs(LOG, exist_ok=True)
        self.switch()
        self.host(topology.SCANNER, self.plan.interface)
        for h in self.plan.hosts:
            self.host(h, "eth0")
        for h in self.plan.hosts:
            self.start_peers(h)
        self.wait_ready()

    def switch(self):
        # The switch itself stays silent: no addresses, no IPv6, no snooping that
        # would hold back multicast before a querier exists.
        run(["ip", "link", "set", "lo", "up"])
        run(["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
             "net.ipv6.conf.default.disable_ipv6=1"])
        run(["ip", "link", "add", "name", "br0", "type", "bridge", "stp_state", "0",
             "forward_delay", "0", "mcast_snooping", "0"])
        run(["ip", "link", "set", "br0", "up"])

    def host(self, h, ifname):
        ns = Namespace(h.name)
        self.namespaces[h.name] = ns
        sysctls(ns, ("net.ipv4.ping_group_range", "0 2147483647"),
                ("net.ipv4.ip_unprivileged_port_start", "0"),
                ("net.ipv6.conf.all.accept_dad", "0"),
                ("net.ipv6.conf.default.accept_dad", "0"),
                ("net.ipv6.conf.default.disable_ipv6", "0"))
        run(["ip", "link", "add", "name", h.name, "type", "veth", "peer", "name", ifname,
             "address", h.mac, "netns", str(ns.pid)])
        run(["ip", "link", "set", h.name, "master", "br0"])
        run(["ip", "link", "set", h.name, "up"])
        prefix = self.plan.other_subnet if h.off_subnet else self.plan.subnet
        cmds = ["link set lo up",
                f"addr add {self.plan.ipv4(h)}/{prefix.prefixlen} dev {ifname}"]
        if h.ipv6:
            cmds.append(f"addr add {self.plan.ipv6(h)}/64 dev {ifname} nodad")
        cmds.append(f"link set {ifname} up")
        router = next(r for r in topology.HOSTS if r.name == "router")
        if not h.off_subnet and h is not router:
            cmds.append(f"route add default via {self.plan.ipv4(router)} dev {ifname}")
            cmds.append(f"route add default via {topology.link_local(router.mac)} dev {ifname}")
        if h.miniupnpd:
            # The gateway's upstream side: a pair of its own, in a documentation range.
            cmds += ["link add name wan0 type veth peer name wan1",
                     "addr add 198.51.100.2/24 dev wan0",
                     "link set wan0 up", "link set wan1 up"]
        ns.ip(cmds)
        # Private runtime and temporary folders, the namespace's own sysfs and a
        # resolver that points at nothing outside.
        script = ["mount -t tmpfs -o mode=0755,size=16m lab-run /run",
                  "mount -t tmpfs -o mode=1777,size=16m lab-tmp /tmp",
                  "mount -t sysfs lab-sys /sys",
                  "printf 'nameserver 127.0.0.1\\n' > /run/resolv.conf",
                  "mount --bind /run/resolv.conf /etc/resolv.conf",
                  f"hostname {h.hostname}"]
        if h.avahi:
            script += ["mkdir -p /run/avahi-services",
                       "mount --bind /run/avahi-services /etc/avahi/services"]
        ns.sh("\n".join(script))
        if h.drop:
            ns_rules = ["table inet lab {", " chain input {",
                        "  type filter hook input priority 0; policy accept;"]
            if "echo" in h.drop:
                ns_rules += ["  icmp type echo-request drop",
                             "  icmpv6 type echo-request drop"]
            if "tcp" in h.drop:
                ns_rules += ["  meta l4proto tcp drop"]
            ns_rules += [" }", "}"]
            run(ns.enter("net") + ["nft", "-f", "-"], input="\n".join(ns_rules) + "\n")

    # -- peers ------------------------------------------------------------

    def spawn(self, h, name, cmd, ready, user=None):
        ns = self.namespaces[h.name]
        log = open(f"{LOG}/{h.name}-{name}.log", "w")
        prefix = ns.enter("net", "uts", "mount")
        if user:
            prefix += ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups", "--"]
        p = subprocess.Popen(prefix + cmd, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, env=PEER_ENV)
        self.peers.append((h, name, p, ready))

    def start_peers(self, h):
        ns = self.namespaces[h.name]
        ip4 = self.plan.ipv4(h)
        if h.avahi:
            ns.write("/run/avahi-daemon.conf", avahi_config(h))
            for i, s in enumerate(h.avahi):
                ns.write(f"/run/avahi-services/{h.name}-{i}.service", avahi_service(s))
            count = len(h.avahi)
            self.spawn(h, "avahi", ["avahi-daemon", "-f", "/run/avahi-daemon.conf",
                                    "--no-chroot", "--no-rlimits", "--no-proc-title"],
                       lambda log, n=count: log.count("successfully established") >= n)
        if h.wsdd:
            self.spawn(h, "wsdd", ["wsdd", "-i", "eth0", "-n", h.hostname.upper(), "-w", "WORKGROUP",
                                   "-U", "b3b1f0d2-5a3e-4a8c-9d1e-6c0f3a2b1c4d",
                                   "-u", "nobody:nogroup", "-s", "-v"],
                       lambda log, ns=ns: {("udp", 3702), ("tcp", 5357)} <= ns.listening())
        if h.minidlna:
            ns.sh("mkdir -p /run/minidlna /run/media && chown minidlna: /run/minidlna")
            ns.write("/run/minidlna.conf", minidlna_config())
            self.spawn(h, "minidlna", ["minidlnad", "-f", "/run/minidlna.conf", "-S",
                                       "-P", "/run/minidlna/minidlna.pid", "-u", "minidlna"],
                       lambda log, ns=ns: {("udp", 1900), ("tcp", 8200)} <= ns.listening())
        if h.miniupnpd:
            ns.write("/run/miniupnpd.conf", miniupnpd_config(self.plan.subnet))
            self.spawn(h, "miniupnpd", ["miniupnpd", "-f", "/run/miniupnpd.conf", "-d",
                                        "-P", "/run/miniupnpd.pid"],
                       lambda log, ns=ns: {("udp", 1900), ("tcp", 5000)} <= ns.listening())
        if h.tcp or h.wsd:
            # The host's /tmp is private, and the checkout may live under it:
            # the responder runs from a copy in the host's own /run.
            with open(os.path.join(HERE, "peer.py")) as f:
                ns.write("/run/peer.py", f.read())
            cmd = [PYTHON, "/run/peer.py", "--address", ip4, "--hostname", h.hostname]
            if h.tcp:
                cmd += ["--tcp", ",".join(str(p) for p in h.tcp)]
            if h.wsd:
                cmd += ["--wsd", h.wsd, "--interface", "eth0"]
            self.spawn(h, "peer", cmd, lambda log: "ready" in log, user=("nobody", "nogroup"))
        if h.flood:
            # Root in its own namespaces: forged echo replies need a raw socket.
            with open(os.path.join(HERE, "flood.py")) as f:
                ns.write("/run/flood.py", f.read())
            self.spawn(h, "flood", [PYTHON, "/run/flood.py", "--address", ip4,
                                    "--scanner", self.plan.ipv4(topology.SCANNER),
                                    "--phantoms", ",".join(self.plan.phantoms()),
                                    "--forged-mdns", ",".join(self.plan.forged(topology.FORGED_MDNS_OCTETS)),
                                    "--forged-ssdp", ",".join(self.plan.forged(topology.FORGED_SSDP_OCTETS))],
                       lambda log: "ready" in log)
        if h.crowd:
            with open(os.path.join(HERE, "crowd.py")) as f:
                ns.write("/run/crowd.py", f.read())
            self.spawn(h, "crowd", [PYTHON, "/run/crowd.py", "--address", ip4,
                                    "--scanner", self.plan.ipv4(topology.SCANNER)],
                       lambda log: "ready" in log, user=("nobody", "nogroup"))

    def wait_ready(self):
        pending = list(self.peers)
        deadline = time.monotonic() + READY_TIMEOUT
        while pending:
            for entry in list(pending):
                h, name, p, ready = entry
                if p.poll() is not None:
                    raise RuntimeError(f"{name} on {h.name} exited with status {p.returncode}:\n"
                                       + read_log(h, name))
                if ready(read_log(h, name)):
                    pending.remove(entry)
            if not pending:
                break
            if time.monotonic() > deadline:
                h, name, _, _ = pending[0]
                raise RuntimeError(f"{name} on {h.name} did not become ready:\n" + read_log(h, name))
            time.sleep(0.05)

    # -- teardown ---------------------------------------------------------

    def teardown(self):
        procs = [p for _, _, p, _ in self.peers] + [ns.holder for ns in self.namespaces.values()]
        for p in procs:
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 3
        for p in procs:
            try:
                p.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def read_log(h, name):
    try:
        with open(f"{LOG}/{h.name}-{name}.log", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def avahi_config(h):
    return "\n".join([
        "[server]", f"host-name={h.hostname}", "domain-name=local",
        f"use-ipv4={'yes' if h.avahi_ipv4 else 'no'}",
        f"use-ipv6={'yes' if h.avahi_ipv6 else 'no'}",
        "allow-interfaces=eth0", "enable-dbus=no", "ratelimit-interval-usec=1000000",
        "ratelimit-burst=1000",
        "[wide-area]", "enable-wide-area=no",
        "[publish]", "publish-hinfo=no", "publish-workstation=no",
        f"publish-aaaa-on-ipv4={'yes' if h.avahi_ipv6 else 'no'}", "publish-a-on-ipv6=no",
        "[reflector]", "enable-reflector=no", ""])


def avahi_service(s):
    esc = xml.sax.saxutils.escape
    txt = "".join(f"    <txt-record>{esc(t)}</txt-record>\n" for t in s.txt)
    return ("<?xml version=\"1.0\" standalone='no'?>\n"
            "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
            "<service-group>\n"
            f"  <name>{esc(s.name)}</name>\n"
            "  <service>\n"
            f"    <type>{esc(s.type)}</type>\n"
            f"    <port>{s.port}</port>\n"
            f"{txt}"
            "  </service>\n"
            "</service-group>\n")


def minidlna_config():
    return "\n".join([
        "media_dir=/run/media", "db_dir=/run/minidlna", "log_dir=/run/minidlna",
        "network_interface=eth0", "port=8200", "friendly_name=Living Room Media",
        "inotify=no", "notify_interval=895", "serial=31415926", "model_number=1",
        "uuid=4d696e69-444c-164e-9d41-0090a9778899", ""])


def miniupnpd_config(subnet):
    return "\n".join([
        "ext_ifname=wan0", "listening_ip=eth0", "http_port=5000", "enable_natpmp=no",
        "enable_upnp=yes", "secure_mode=yes", "system_uptime=yes",
        "uuid=3d3cec3a-8cf0-11e0-98ee-3894ed1a2b01", "friendly_name=Lab Router",
        "lease_file=/run/upnp.leases", "notify_interval=900",
        f"allow 1024-65535 {subnet} 1024-65535", "deny 0-65535 0.0.0.0/0 0-65535", ""])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-id", required=True)
    ap.add_argument("--subnet", required=True)
    ap.add_argument("--other-subnet", required=True)
    ap.add_argument("--prefix6", required=True)
    ap.add_argument("--ttl", type=float, required=True)
    ap.add_argument("--ready-fd", type=int, required=True)
    ap.add_argument("--state", help="the caller's state folder; names the lab in process lists")
    ap.add_argument("--flood", action="store_true", help="with the hostile host (flood.py)")
    args = ap.parse_args()
    plan = topology.Plan(args.run_id, ipaddress.IPv4Network(args.subnet),
                         ipaddress.IPv4Network(args.other_subnet),
                         ipaddress.IPv6Network(args.prefix6), args.flood)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
        signal.signal(s, on_signal)
    lab = Lab(plan)
    status = 0
    try:
        run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=16m", "lab-run", "/run"])
        lab.build()
        ready = {"description": plan.describe(),
                 "namespaces": {n: ns.pid for n, ns in lab.namespaces.items()}}
        os.write(args.ready_fd, json.dumps(ready).encode() + b"\n")
        os.close(args.ready_fd)
        # A lab nobody tears down still ends, after its time to live.
        signal.alarm(max(1, int(args.ttl)))
        while True:
            signal.pause()
    except Teardown as t:
        print(f"lab {plan.run_id}: tearing down on {t}", file=sys.stderr)
    except Exception as e:  # noqa: BLE001 - any failure ends the lab the same way
        print(f"lab {plan.run_id}: {e}", file=sys.stderr)
        status = 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        lab.teardown()
    return status


if __name__ == "__main__":
    sys.exit(main())
