"""The flood lab's crowded host: a multicast DNS responder that forges nothing
but announces far more than a device does, to whoever on the link asks.

  - 200 "_ipp._tcp" instances ("Crowd Printer 000" ...) on the host crowd.local;
  - 50 "_rtsp._tcp" instances ("Crowd Stream 00" ...) on the host
    many-addresses.local, which has 1,000 link-local IPv6 addresses;
  - one "_ipp._tcp" instance, "Duplicate Keys" on keys.local, whose TXT record
    holds the key "model" twice, "Model=First Model" first on the wire.

Answers go out as a responder's do: by multicast to a query from port 5353
unless it asks for a unicast answer, straight back to any other port (legacy
unicast, with the query's id). It answers only the lab's scanner, and the
same question from the same asker at most once a second.
"""

import argparse
import socket
import struct
import sys
import time

GROUP, PORT = "224.0.0.251", 5353
TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV, TYPE_ANY = 1, 12, 16, 28, 33, 255
TTL = 120
MESSAGE = 1400  # bytes of records per message, within the lab's 1500-byte links

PRINTERS = [f"Crowd Printer {i:03d}" for i in range(200)]
STREAMS = [f"Crowd Stream {i:02d}" for i in range(50)]
KEYS = "Duplicate Keys"
ADDRESSES = [f"fe80::a:{i:x}" for i in range(1000)]


def wire(name):
    out = b""
    for label in name.rstrip(".").split("."):
        data = label.encode()
        out += bytes([len(data)]) + data
    return out + b"\x00"


def read_name(data, at):
    """The name at `at` in lower case, and the offset after it; pointers followed."""
    labels, end, jumps = [], None, 0
    while True:
        length = data[at]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = at + 2
            at = ((length & 0x3F) << 8) | data[at + 1]
            jumps += 1
            if jumps > 32:
                raise ValueError("pointer loop")
            continue
        if length == 0:
            return ".".join(labels).lower(), (end if end is not None else at + 1)
        labels.append(data[at + 1:at + 1 + length].decode(errors="replace"))
        at += 1 + length


def questions(data):
    """(name, type, unicast wanted) of every question of a query."""
    ident, flags, count = struct.unpack("!HHH", data[:6])
    if flags & 0x8000:
        return ident, []
    at, asked = 12, []
    for _ in range(count):
        name, at = read_name(data, at)
        qtype, qclass = struct.unpack("!HH", data[at:at + 4])
        at += 4
        asked.append((name, qtype, bool(qclass & 0x8000)))
    return ident, asked


def record(owner, rtype, rdata):
    return wire(owner) + struct.pack("!HHIH", rtype, 1, TTL, len(rdata)) + rdata


def txt(*items):
    return b"".join(bytes([len(i.encode())]) + i.encode() for i in items)


class Crowd:
    def __init__(self, address):
        self.a = socket.inet_aton(address)
        self.instances = {}  # full instance name (lower case) -> its records
        self.browsed = {}    # service name -> (rank, records) of each instance
        # Ranked so that a query for both types gets the one instance with
        # duplicated keys first, then the streams, then the printers.
        for rank, (group, service, host, items) in enumerate((
                ([KEYS], "_ipp._tcp.local", "keys.local",
                 ("txtvers=1", "Model=First Model", "model=Second Model", "ty=Third Model")),
                (STREAMS, "_rtsp._tcp.local", "many-addresses.local", ("txtvers=1",)),
                (PRINTERS, "_ipp._tcp.local", "crowd.local", ("txtvers=1", "ty=Crowd Laser")))):
            for instance in group:
                full = f"{instance}.{service}"
                srv = record(full, TYPE_SRV, struct.pack("!HHH", 0, 0, 631) + wire(host))
                info = record(full, TYPE_TXT, txt(*items))
                ptr = record(service, TYPE_PTR, wire(full))
                self.instances[full.lower()] = [srv, info]
                # The instance with duplicated keys comes with its address, as
                # a responder's answer carries one: what it shows does not
                # wait on a look-up that this host's bulk may crowd out of the
                # asker's share of its bytes.
                extra = [record(host, TYPE_A, self.a)] if group == [KEYS] else []
                self.browsed.setdefault(service, []).append((rank, [ptr, srv, info] + extra))
        self.hosts = {
            "crowd.local": [record("crowd.local", TYPE_A, self.a)],
            "keys.local": [record("keys.local", TYPE_A, self.a)],
            "many-addresses.local": [record("many-addresses.local", TYPE_AAAA,
                                            socket.inet_pton(socket.AF_INET6, a)) for a in ADDRESSES],
        }

    def answers(self, name, qtype):
        """(rank, records) of the records that answer one question; the records
        of one group go in one message."""
        if qtype in (TYPE_PTR, TYPE_ANY) and name in self.browsed:
            return self.browsed[name]
        if qtype in (TYPE_SRV, TYPE_TXT, TYPE_ANY) and name in self.instances:
            return [(0, self.instances[name])]
        if name in self.hosts:
            wanted = {TYPE_A: (TYPE_A,), TYPE_AAAA: (TYPE_AAAA,), TYPE_ANY: (TYPE_A, TYPE_AAAA)}.get(qtype, ())
            return [(0, [r]) for r in self.hosts[name] if record_type(r) in wanted]
        return []


def record_type(r):
    # The type follows the owner name, which ends at its first zero byte.
    end = r.index(b"\x00") + 1
    return struct.unpack("!H", r[end:end + 2])[0]


def messages(ident, groups):
    """Response messages of at most MESSAGE bytes of records each."""
    out, current, size = [], [], 0
    for _, group in sorted(groups, key=lambda g: g[0]):
        length = sum(len(r) for r in group)
        if current and size + length > MESSAGE:
            out.append(current)
            current, size = [], 0
        current.extend(group)
        size += length
    if current:
        out.append(current)
    return [struct.pack("!HHHHHH", ident, 0x8400, 0, len(m), 0, 0) + b"".join(m) for m in out]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--scanner", required=True)
    ap.add_argument("--interface", default="eth0")
    args = ap.parse_args()
    crowd = Crowd(args.address)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    index = socket.if_nametoindex(args.interface)
    mreqn = socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0") + struct.pack("=i", index)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mreqn)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    print("ready", flush=True)

    last = {}  # (asker, name, type) -> when it was last answered
    while True:
        data, (host, port) = s.recvfrom(65536)
        if host != args.scanner or len(data) < 12:
            continue
        try:
            ident, asked = questions(data)
        except (ValueError, IndexError, struct.error):
            continue
        now = time.monotonic()
        unicast, multicast = [], []
        for name, qtype, qu in asked:
            key = (host, port, name, qtype)
            groups = crowd.answers(name, qtype)
            if not groups or now - last.get(key, -10) < 1.0:
                continue
            last[key] = now
            (unicast if qu or port != PORT else multicast).extend(groups)
        for message in messages(ident if port != PORT else 0, unicast):
            s.sendto(message, (host, port))
        for message in messages(0, multicast):
            s.sendto(message, (GROUP, PORT))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
