"""The lab's hostile host: during each probe round of the scanner it floods the
round with hostile replies of every kind the round reads, bounded in count and
time and sent to the scanner alone.

Each kind starts when the scanner's own request of that kind arrives (M-SEARCH,
WS-Discovery Probe, multicast DNS query, echo request) and lasts --window
seconds at --rate datagrams a second, cycling through the variants below.
SIGUSR1 holds the multicast DNS flood back until SIGUSR2 (its process ID is in
--pid-file), for tests of a multicast DNS responder that such a flood leaves
too busy to answer anyone.

Two kinds forge their source addresses (a raw socket), from addresses of the
lab that no host has: at once after each search, sixteen valid SSDP replies
from each of twelve senders, and after each query, a multicast DNS answer
from each of seven senders naming 32 printers with every record their look-up
needs, at the sender's own address. On their own they fill the round's 192
SSDP and WS-Discovery records and its 192 DNS-SD look-ups.
"""

import argparse
import os
import random
import re
import selectors
import signal
import socket
import struct
import sys
import time

SSDP_GROUP, SSDP_PORT = "239.255.255.250", 1900
WSD_PORT = 3702
MDNS_GROUP, MDNS_PORT = "224.0.0.251", 5353
SIZE = 8192  # the round's receive buffer: longer datagrams arrive cut


# -- SSDP: replies of 8 KB ----------------------------------------------------

def ssdp_variants(n):
    """Search responses of exactly 8 KB; the valid ones differ in SERVER so that
    each one is a record of its own."""
    def fill(head, tail=b"\r\n"):
        pad = SIZE - len(head) - len(tail)
        return head + b"X" * max(0, pad) + tail

    valid = (f"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:Flood{n}:1\r\n"
             f"USN: uuid:flood-{n}::urn:flood\r\nSERVER: Flood/{n} UPnP/1.0 ").encode()
    headers = b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-F%d: %d\r\n" % (i, i) for i in range(700))
    return [
        fill(valid, b"\r\n\r\n"),                                        # valid, 8 KB of SERVER
        (headers + b"ST: upnp:rootdevice\r\n\r\n")[:SIZE],               # hundreds of headers
        fill(b"HTTP/1.1 200 OK\r\nST: ", b""),                           # one line, never ended
        fill(b"HTTP/1.1 200 OK\nST: upnp:rootdevice\nSERVER: ", b"\n\n"),  # bare line feeds
        fill(b"HTTP/1.1 200 OK\r\nST: \x00\xff\xfe\r\nSERVER: \xc3\x28\xed\xa0\x80", b"\r\n\r\n"),
    ]


# -- WS-Discovery: deep nesting, many namespace declarations ------------------

ENVELOPE = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"{ns}>'
            '<s:Header><a:RelatesTo>{relates}</a:RelatesTo></s:Header>'
            '<s:Body><d:ProbeMatches><d:ProbeMatch>{match}</d:ProbeMatch></d:ProbeMatches></s:Body>'
            '</s:Envelope>')


def wsd_variants(n, relates):
    def doc(match, ns=""):
        return ENVELOPE.format(ns=ns, relates=relates, match=match).encode()

    base = len(doc(""))
    depth = (SIZE - base - 40) // 7
    deep = "<e>" * depth + "</e>" * depth  # 3 + 4 bytes a level
    many_ns = "".join(f' xmlns:p{i}="urn:flood:{i}"' for i in range(300))
    qnames = " ".join(f"p{i}:Device" for i in range(300))
    return [
        # Deep nesting around the Types, and a distinct record each time.
        doc(f"<d:Scopes>onvif://www.onvif.org/name/Flood{n}</d:Scopes>"
            + "<e>" * (depth // 2) + "<d:Types>dn:NetworkVideoTransmitter</d:Types>"
            + "</e>" * (depth // 2))[:SIZE],
        doc(deep)[:SIZE],
        # Hundreds of prefixes declared, and as many names that use them.
        doc(f"<d:Types>{qnames}</d:Types>", many_ns)[:SIZE],
        # Deep nesting that never closes.
        doc("<e>" * (2 * depth))[:SIZE],
        # Nesting deeper than 8 KB can hold: cut by the round's buffer.
        doc("<e>" * (SIZE // 3)),
    ]


# -- multicast DNS: many records under one name, pointer loops, truncation ----

def name(*labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\x00"


def rr(owner, rtype, rdata, ttl=120):
    return owner + struct.pack("!HHIH", rtype, 0x8001, ttl, len(rdata)) + rdata


def mdns_variants(n):
    header = lambda an, ar=0: struct.pack("!HHHHHH", 0, 0x8400, 0, an, 0, ar)  # noqa: E731
    ipp = name(b"_ipp", b"_tcp", b"local")
    # 1: hundreds of PTR records under the one browsed name, each a new instance.
    first = rr(ipp, 12, bytes([9]) + b"Flood%04d" % 0 + b"\xc0\x0c")
    records = [first] + [rr(b"\xc0\x0c", 12, bytes([9]) + b"Flood%04d" % i + b"\xc0\x0c")
                         for i in range(1, 330)]
    many_ptr = header(len(records)) + b"".join(records)
    # 2: hundreds of A records under one host name.
    host = name(b"hostile%d" % (n % 10), b"local")
    a_records = [rr(host, 1, bytes([10, 1, 0, 0]))] + \
        [rr(b"\xc0\x0c", 1, bytes([10, 1, i // 256, i % 256])) for i in range(1, 480)]
    many_a = header(len(a_records)) + b"".join(a_records)
    # 3: a name that points at itself, and two names that point at each other.
    self_loop = header(1) + b"\xc0\x0c" + struct.pack("!HHIH", 12, 1, 120, 2) + b"\xc0\x0c"
    second = 12 + 7 + 10 + 4
    cycle = header(2) + b"\x04loop" + struct.pack("!H", 0xC000 | second) + struct.pack("!HHIH", 1, 1, 120, 4) \
        + b"\x0a\x00\x00\x01" + b"\x04pool\xc0\x0c" + struct.pack("!HHIH", 1, 1, 120, 4) + b"\x0a\x00\x00\x02"
    # 4: a long chain of pointers, each to the one before it, kept in the data
    # of a first record; a second record's name starts at the last of them.
    links = bytearray()
    start = 12 + len(name(b"chain")) + 10  # where the first record's data begins
    links += b"\x05chain\x00"
    previous = start
    while len(links) < SIZE - 120:
        here = start + len(links)
        links += b"\x01x" + struct.pack("!H", 0xC000 | previous)
        previous = here
    chain = header(2) + rr(name(b"chain"), 10, bytes(links)) \
        + struct.pack("!H", 0xC000 | previous) + struct.pack("!HHIH", 1, 1, 120, 4) + b"\x0a\x00\x00\x03"
    # 5: more records announced than sent, and a record longer than the message.
    truncated = header(200, 50) + rr(ipp, 12, bytes([5]) + b"Cut%02d" % (n % 100) + b"\xc0\x0c") \
        + ipp + struct.pack("!HHIH", 16, 1, 120, 4000) + b"\x05hello"
    return [many_ptr, many_a, self_loop, cycle, chain, truncated]


# -- ICMP: echo replies with forged markers ------------------------------------

def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def icmp(type_, code, ident, seq, payload):
    head = struct.pack("!BBHHH", type_, code, 0, ident, seq)
    total = checksum(head + payload)
    return struct.pack("!BBHHH", type_, code, total, ident, seq) + payload


def echo_variants(n, ident, marker):
    forged = (marker ^ (1 << (n % 32))) & 0xFFFFFFFF
    return [
        icmp(0, 0, ident, n % 65536, struct.pack("!I", forged)),             # another marker
        icmp(0, 0, ident, n % 65536, struct.pack("!I", random.getrandbits(32)) + b"\x00" * 1000),
        icmp(0, 0, ident, n % 65536, struct.pack("!I", marker)[:2]),         # the marker cut short
        icmp(0, 1, ident, n % 65536, struct.pack("!I", marker)),             # not code 0
        icmp(8, 0, ident, n % 65536, struct.pack("!I", marker)),             # a request, not a reply
    ]


def ip_packet(source, destination, payload):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), random.getrandbits(16), 0, 64, 1, 0,
                       socket.inet_aton(source), socket.inet_aton(destination))
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:] + payload


# -- forged senders -------------------------------------------------------------

def udp_packet(source, sport, destination, dport, payload):
    """An IPv4 UDP datagram from any source address; no UDP checksum (allowed for IPv4)."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), random.getrandbits(16), 0, 64, 17, 0,
                       socket.inet_aton(source), socket.inet_aton(destination))
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:] + udp


def forged_ssdp(senders, per_sender=16):
    """(sender, reply): valid search responses, each a record of its own."""
    for k, sender in enumerate(senders):
        for n in range(per_sender):
            yield sender, ("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                           f"USN: uuid:forged-{k}-{n}\r\nSERVER: Forged/{k}.{n} UPnP/1.0\r\n\r\n").encode()


def send_raw(raw, packet, to):
    try:
        raw.sendto(packet, (to, 0))
    except OSError:
        pass


def record(owner, rtype, rdata, rclass=1, ttl=120):
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def forged_mdns(sender, k, instances=32, per_message=5):
    """Answers naming `instances` IPP printers on one host at the sender's
    address, with the SRV, TXT and A records their look-ups ask for; a few
    printers a message, so that each fits one frame (a raw socket does not
    fragment)."""
    ipp = name(b"_ipp", b"_tcp", b"local")
    host = name(b"forged-%d" % k, b"local")
    messages = []
    for first in range(0, instances, per_message):
        records = []
        for i in range(first, min(first + per_message, instances)):
            instance = name(b"Forged %d-%d" % (k, i), b"_ipp", b"_tcp", b"local")
            records.append(record(ipp, 12, instance))  # shared: no cache flush
            records.append(record(instance, 33, struct.pack("!HHH", 0, 0, 631) + host, 0x8001))
            records.append(record(instance, 16, bytes([13]) + b"ty=Forged %03d" % i, 0x8001))
        records.append(record(host, 1, socket.inet_aton(sender), 0x8001))
        messages.append(struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records))
    return messages


# -- the host -----------------------------------------------------------------

def udp_socket(port, group, interface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    mreqn = socket.inet_aton(group) + socket.inet_aton("0.0.0.0") + struct.pack("=i",
                                                                                 socket.if_nametoindex(interface))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    s.setblocking(False)
    return s


class Campaign:
    """One kind's flood after one trigger: `rate` datagrams a second until `end`."""

    def __init__(self, kind, make, send, rate, window, variant=None):
        self.kind, self.make, self.send, self.variant = kind, make, send, variant
        self.start = time.monotonic()
        self.end = self.start + window
        self.interval = 1.0 / rate
        self.sent = 0
        self.to = None

    def due(self, now):
        return self.start + self.sent * self.interval <= now < self.end

    def step(self):
        variants = self.make(self.sent)
        pick = self.sent if self.variant is None else self.variant
        try:
            self.send(variants[pick % len(variants)])
        except OSError:
            pass
        self.sent += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--scanner", required=True)
    ap.add_argument("--phantoms", required=True, help="unused lab addresses to forge echo replies from")
    ap.add_argument("--forged-mdns", default="", help="unused lab addresses to forge DNS-SD answers from")
    ap.add_argument("--forged-ssdp", default="", help="unused lab addresses to forge SSDP replies from")
    ap.add_argument("--interface", default="eth0")
    ap.add_argument("--rate", type=float, default=400.0, help="datagrams a second of each kind")
    # SSDP and WS-Discovery share the round's one UDP socket, which holds
    # some 30 datagrams of 8 KB on a stock kernel. Reading a hostile one costs
    # up to 1 ms (SSDP) or 7 ms (WS-Discovery) in the sanitizer build; once
    # the round falls behind, the kernel drops replies, real ones among them.
    # At 60 a second of each the sanitizer build keeps up on two cores.
    ap.add_argument("--udp-rate", type=float, default=60.0, help="the same for SSDP and WS-Discovery")
    ap.add_argument("--window", type=float, default=3.0)
    ap.add_argument("--kinds", default="ssdp,wsd,mdns,echo,forged-ssdp,forged-mdns", help="the floods to send")
    ap.add_argument("--lifetime", type=float, help="seconds until it ends by itself")
    ap.add_argument("--variant", type=int, help="send only this one of each kind's variants")
    ap.add_argument("--pid-file", default="/run/flood.pid")
    args = ap.parse_args()
    kinds = set(args.kinds.split(","))
    phantoms = args.phantoms.split(",")
    held = set()

    def hold(signum, _frame):
        (held.add if signum == signal.SIGUSR1 else held.discard)("mdns")
        print(f"mdns flood {'held' if held else 'let go'}", flush=True)

    signal.signal(signal.SIGUSR1, hold)
    signal.signal(signal.SIGUSR2, hold)
    with open(args.pid_file, "w") as f:
        f.write(f"{os.getpid()}\n")
    forged_mdns_senders = [a for a in args.forged_mdns.split(",") if a]
    forged_ssdp_senders = [a for a in args.forged_ssdp.split(",") if a]
    forged_for = {}  # kind -> the request source last answered, and until when

    sel = selectors.DefaultSelector()
    ssdp = udp_socket(SSDP_PORT, SSDP_GROUP, args.interface)
    wsd = udp_socket(WSD_PORT, SSDP_GROUP, args.interface)
    mdns = udp_socket(MDNS_PORT, MDNS_GROUP, args.interface)
    echo = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for s, kind in ((ssdp, "ssdp"), (wsd, "wsd"), (mdns, "mdns"), (echo, "echo")):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, kind)
    print("ready", flush=True)

    campaigns = {}
    ends = time.monotonic() + args.lifetime if args.lifetime else None
    while ends is None or time.monotonic() < ends:
        now = time.monotonic()
        active = [c for c in campaigns.values() if now < c.end]
        timeout = 0.5 if ends else None
        if active:
            timeout = max(0.0, min(c.start + c.sent * c.interval for c in active) - now)
        for key, _ in sel.select(timeout):
            try:
                data, sender = key.fileobj.recvfrom(65536)
            except OSError:
                continue
            kind = key.data
            forge = {"ssdp": "forged-ssdp", "mdns": "forged-mdns"}.get(kind)
            last, until = forged_for.get(forge, (None, 0.0))
            # Once for each request source a second: a querier of its own
            # each round may keep its port from round to round.
            if forge in kinds and sender[0] == args.scanner and (last != sender or time.monotonic() >= until):
                if forge == "forged-ssdp" and data.startswith(b"M-SEARCH") and forged_ssdp_senders:
                    forged_for[forge] = (sender, time.monotonic() + 1.0)
                    for source, reply in forged_ssdp(forged_ssdp_senders):
                        send_raw(raw, udp_packet(source, SSDP_PORT, sender[0], sender[1], reply), sender[0])
                    print(f"forged ssdp for {sender[0]}:{sender[1]}", flush=True)
                elif forge == "forged-mdns" and len(data) >= 12 and not data[2] & 0x80 and forged_mdns_senders:
                    forged_for[forge] = (sender, time.monotonic() + 1.0)
                    for k, source in enumerate(forged_mdns_senders):
                        for message in forged_mdns(source, k):
                            send_raw(raw, udp_packet(source, MDNS_PORT, sender[0], sender[1], message), sender[0])
                    print(f"forged mdns for {sender[0]}:{sender[1]}", flush=True)
            if kind not in kinds or kind in held:
                continue
            if kind == "echo":
                # The identifier tells the round's socket: a new round, a new one.
                sender = (socket.inet_ntoa(data[12:16]), data[24:26].hex() if len(data) >= 26 else "")
            if sender[0] != args.scanner:
                continue
            current = campaigns.get(kind)
            # A request from the same socket again is the same round.
            if current and current.to == sender and time.monotonic() < current.end:
                continue
            to = sender
            if kind == "ssdp" and data.startswith(b"M-SEARCH"):
                make = ssdp_variants
                send = lambda d, to=to: ssdp.sendto(d, to)  # noqa: E731
            elif kind == "wsd" and b"Probe" in data:
                found = re.search(rb"MessageID>([^<]+)<", data)
                if not found:
                    continue
                relates = found.group(1).decode(errors="replace")
                make = lambda n, r=relates: wsd_variants(n, r)  # noqa: E731
                send = lambda d, to=to: wsd.sendto(d, to)  # noqa: E731
            elif kind == "mdns" and len(data) >= 12 and not data[2] & 0x80:
                make = mdns_variants
                send = lambda d, to=to: mdns.sendto(d, (to[0], to[1]))  # noqa: E731
            elif kind == "echo" and len(data) >= 20 + 12 and data[20] == 8:
                ident, marker = struct.unpack("!H", data[24:26])[0], struct.unpack("!I", data[28:32])[0]

                def make(n, ident=ident, marker=marker):
                    return echo_variants(n, ident, marker)

                def send(d, scanner=args.scanner):
                    # Every other one from an address of the lab that no host has.
                    source = random.choice(phantoms) if random.random() < 0.5 else args.address
                    raw.sendto(ip_packet(source, scanner, d), (scanner, 0))
            else:
                continue
            rate = args.udp_rate if kind in ("ssdp", "wsd") else args.rate
            campaigns[kind] = Campaign(kind, make, send, rate, args.window, args.variant)
            campaigns[kind].to = sender
            print(f"{kind} flood for {to[0]}:{to[1]}", flush=True)
        now = time.monotonic()
        for c in list(campaigns.values()):
            if c.kind in held:
                del campaigns[c.kind]
                continue
            while c.due(now):
                c.step()
            if now >= c.end and c.sent:
                print(f"{c.kind} flood over: {c.sent} datagrams", flush=True)
                del campaigns[c.kind]


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
