#!/usr/bin/python3
"""Asks every lab peer once whether it answers: echo, ARP, mDNS, SSDP, WS-Discovery, TCP.

Runs in the scanner namespace only (lab.py run); it checks the lab guard before
it sends anything. Prints one line per finding and exits 1 if any peer stayed silent.
"""

import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
import uuid
import xml.etree.ElementTree as ET

import dns.message
import dns.rdatatype

HERE = os.path.dirname(os.path.abspath(__file__))
SSDP_SEARCH = (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
               b"MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n")
WSD_PROBE = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
             'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
             'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"{extra}>'
             '<s:Header><a:MessageID>{id}</a:MessageID>'
             '<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
             '<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>'
             '</s:Header><s:Body>{probe}</s:Body></s:Envelope>')
DEVPROF = ' xmlns:wsdp="http://schemas.xmlsoap.org/ws/2006/02/devprof"'


def guard():
    r = subprocess.run([os.path.join(HERE, "lab_guard.sh")])
    if r.returncode != 0:
        sys.exit(77)


def lab():
    with open(os.environ["VELTRANE_LAB_FILE"]) as f:
        return json.load(f)


def checksum(data):
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def collect(sock, seconds, limit=256):
    """Datagrams (bytes, sender) arriving on `sock` within `seconds`."""
    out = []
    deadline = time.monotonic() + seconds
    while len(out) < limit:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            break
        out.append(sock.recvfrom(65536))
    return out


def udp4(desc):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, desc["interface"].encode())
    s.bind((desc["address"], 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(desc["address"]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    return s


def echo(desc):
    """Addresses that answered one echo request each."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, desc["interface"].encode())
    targets = [h["ipv4"] for h in desc["hosts"] if h["onSubnet"]]
    for seq, ip in enumerate(targets):
        body = struct.pack("!BBHHH", 8, 0, 0, 0, seq) + b"veltrane"
        s.sendto(body[:2] + struct.pack("!H", checksum(body)) + body[4:], (ip, 0))
    return {sender[0] for data, sender in collect(s, 1.0) if data[:1] == b"\x00"}


def neighbours(desc):
    out = subprocess.run(["ip", "-j", "neigh", "show", "dev", desc["interface"]],
                         capture_output=True, text=True, check=True).stdout
    return {n["dst"]: n.get("lladdr", "").upper() for n in json.loads(out or "[]")}


def mdns(desc):
    """Instance names per (sender address, family), from one legacy unicast PTR query
    per service type and family, all sent at once."""
    index = socket.if_nametoindex(desc["interface"])
    v4 = udp4(desc)
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    v6.bind(("::", 0))
    types = sorted({s["type"] for h in desc["hosts"] for s in h["services"]})
    for t in types:
        wire = dns.message.make_query(t + ".local.", dns.rdatatype.PTR).to_wire()
        v4.sendto(wire, ("224.0.0.251", 5353))
        v6.sendto(wire, ("ff02::fb", 5353, 0, index))
    names = {}
    for sock, family in ((v4, "ipv4"), (v6, "ipv6")):
        for data, sender in collect(sock, 0.8 if family == "ipv4" else 0.1):
            for rrset in dns.message.from_wire(data).answer:
                if rrset.rdtype == dns.rdatatype.PTR:
                    for rr in rrset:
                        names.setdefault((sender[0].split("%")[0], family), set()).add(
                            rr.target.labels[0].decode())
    v4.close()
    v6.close()
    return names


def ssdp(desc):
    """Search targets per responding address."""
    s = udp4(desc)
    s.sendto(SSDP_SEARCH, ("239.255.255.250", 1900))
    found = {}
    for data, sender in collect(s, 1.5):
        lines = data.decode(errors="replace").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 200"):
            continue
        for line in lines[1:]:
            key, _, value = line.partition(":")
            if key.strip().lower() == "st":
                found.setdefault(sender[0], set()).add(value.strip())
    return found


def wsd(desc, typed):
    """Addresses whose ProbeMatches relate to our Probe."""
    message_id = f"urn:uuid:{uuid.uuid4()}"
    if typed:
        probe = WSD_PROBE.format(extra=DEVPROF, id=message_id,
                                 probe="<d:Probe><d:Types>wsdp:Device</d:Types></d:Probe>")
    else:
        probe = WSD_PROBE.format(extra="", id=message_id, probe="<d:Probe/>")
    s = udp4(desc)
    s.sendto(probe.encode(), ("239.255.255.250", 3702))
    return {sender[0] for data, sender in collect(s, 1.0) if relates_to(data) == message_id}


def relates_to(data):
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return None
    for element in root.iter("{http://schemas.xmlsoap.org/ws/2004/08/addressing}RelatesTo"):
        return (element.text or "").strip()
    return None


def tcp(address, port, timeout=0.5):
    """'open', 'refused' or 'silent'."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect((address, port))
        return "open"
    except ConnectionRefusedError:
        return "refused"
    except OSError:
        return "silent"
    finally:
        s.close()


def main():
    guard()
    desc = lab()
    hosts = desc["hosts"]
    problems = []

    def check(ok, text):
        print(("ok   " if ok else "FAIL ") + text)
        if not ok:
            problems.append(text)

    answered = echo(desc)
    for h in hosts:
        if h["onSubnet"]:
            check((h["ipv4"] in answered) == h["answersPing"],
                  f"echo {h['name']} {h['ipv4']}: {'reply' if h['ipv4'] in answered else 'none'}")
    table = neighbours(desc)
    for h in hosts:
        if h["onSubnet"]:
            check(table.get(h["ipv4"]) == h["hardware"],
                  f"neighbour {h['name']} {h['ipv4']} at {table.get(h['ipv4'], 'nothing')}")

    names = mdns(desc)
    for h in hosts:
        for family in h["mdnsFamilies"]:
            got = names.get((h["ipv4"] if family == "ipv4" else h["ipv6"], family), set())
            want = {s["name"] for s in h["services"]}
            check(want <= got, f"mdns {h['name']} over {family}: {sorted(got)}")

    found = ssdp(desc)
    for h in hosts:
        if h["ssdp"]:
            targets = sorted(found.get(h["ipv4"], ()))
            check(bool(targets), f"ssdp {h['name']}: {len(targets)} search targets")
    router = found.get(desc["router"], set())
    check(any(":InternetGatewayDevice:" in t for t in router), "ssdp router is an internet gateway")

    untyped, typed = wsd(desc, typed=False), wsd(desc, typed=True)
    for h in hosts:
        if h["wsd"] in ("windows", "camera"):
            check(h["ipv4"] in untyped, f"ws-discovery {h['name']} answers an untyped probe")
        if h["wsd"] == "typed":
            check(h["ipv4"] in typed and h["ipv4"] not in untyped,
                  f"ws-discovery {h['name']} answers only a typed probe")

    for h in hosts:
        for port in h["tcp"]:
            state = tcp(h["ipv4"], port)
            check(state == "open", f"tcp {h['name']} {h['ipv4']}:{port} {state}")
    quiet = next(h for h in hosts if not h["answersPing"])
    state = tcp(quiet["ipv4"], 9100)
    check(state == "silent", f"tcp {quiet['name']} {quiet['ipv4']}:9100 {state}")
    printer = next(h for h in hosts if h["name"] == "printer")
    state = tcp(printer["ipv4"], 445)
    check(state == "refused", f"tcp {printer['name']} {printer['ipv4']}:445 {state}")

    if problems:
        print(f"{len(problems)} peer check(s) failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
