"""The lab's own peers, where no Debian package plays the part: TCP listeners and
WS-Discovery responders for a Windows computer and for a network camera."""

import argparse
import heapq
import random
import selectors
import socket
import struct
import sys
import time
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

GROUP = "239.255.255.250"
PORT = 3702
SOAP = "http://www.w3.org/2003/05/soap-envelope"
ADDRESSING = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
DISCOVERY = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
PROBE = DISCOVERY + "/Probe"
ANONYMOUS = ADDRESSING + "/role/anonymous"

# What each responder announces. Types are written with the prefixes declared on
# the envelope, as the devices themselves do.
PROFILES = {
    "windows": {
        "namespaces": {"wsdp": "http://schemas.xmlsoap.org/ws/2006/02/devprof",
                       "pub": "http://schemas.microsoft.com/windows/pub/2005/07"},
        "types": "wsdp:Device pub:Computer",
        "scopes": "",
        "endpoint": "urn:uuid:5ad4c3f1-8a2b-4f6e-9c3d-98e743445566",
        "xaddrs": "http://{address}:5357/5ad4c3f1-8a2b-4f6e-9c3d-98e743445566/",
    },
    "camera": {
        "namespaces": {"dn": "http://www.onvif.org/ver10/network/wsdl",
                       "tds": "http://www.onvif.org/ver10/device/wsdl"},
        "types": "dn:NetworkVideoTransmitter tds:Device",
        "scopes": " ".join([
            "onvif://www.onvif.org/type/video_encoder",
            "onvif://www.onvif.org/Profile/Streaming",
            "onvif://www.onvif.org/Profile/T",
            "onvif://www.onvif.org/hardware/IPC-123",
            "onvif://www.onvif.org/name/Front%20Door",
            "onvif://www.onvif.org/location/city/Lab",
        ]),
        "endpoint": "urn:uuid:8a1f2c3d-4e5f-4a6b-8c7d-4447cc123456",
        "xaddrs": "http://{address}/onvif/device_service",
    },
}


def parse_probe(data):
    """(MessageID, requested type local names) of a Probe, or None for anything else."""
    prefixes = {}
    try:
        events = ET.iterparse(_Reader(data), events=("start-ns", "end"))
        root = None
        for event, item in events:
            if event == "start-ns":
                prefixes[item[0]] = item[1]
            else:
                root = item
    except ET.ParseError:
        return None
    if root is None:
        return None
    action = root.findtext(f"{{{SOAP}}}Header/{{{ADDRESSING}}}Action", "").strip()
    message_id = root.findtext(f"{{{SOAP}}}Header/{{{ADDRESSING}}}MessageID", "").strip()
    probe = root.find(f"{{{SOAP}}}Body/{{{DISCOVERY}}}Probe")
    if action != PROBE or not message_id or probe is None:
        return None
    types = set()
    for qname in (probe.findtext(f"{{{DISCOVERY}}}Types") or "").split():
        prefix, _, local = qname.rpartition(":")
        types.add((prefixes.get(prefix, ""), local))
    return message_id, types


class _Reader:
    """A file-like view of bytes for iterparse."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n=-1):
        chunk = self.data[self.pos:] if n < 0 else self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk


def offered_types(profile):
    out = set()
    for qname in profile["types"].split():
        prefix, local = qname.split(":")
        out.add((profile["namespaces"][prefix], local))
    return out


def probe_matches(profile, address, relates_to, message_number):
    """A ProbeMatches envelope answering the Probe whose MessageID is `relates_to`."""
    ns = "".join(f' xmlns:{p}="{u}"' for p, u in profile["namespaces"].items())
    scopes = f"<d:Scopes>{escape(profile['scopes'])}</d:Scopes>" if profile["scopes"] else ""
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        f'<s:Envelope xmlns:s="{SOAP}" xmlns:a="{ADDRESSING}" xmlns:d="{DISCOVERY}"{ns}>'
        "<s:Header>"
        f"<a:To>{ANONYMOUS}</a:To>"
        f"<a:Action>{DISCOVERY}/ProbeMatches</a:Action>"
        f"<a:MessageID>urn:uuid:{uuid.uuid4()}</a:MessageID>"
        f"<a:RelatesTo>{escape(relates_to)}</a:RelatesTo>"
        f'<d:AppSequence InstanceId="{INSTANCE}" MessageNumber="{message_number}"/>'
        "</s:Header>"
        "<s:Body><d:ProbeMatches><d:ProbeMatch>"
        f"<a:EndpointReference><a:Address>{profile['endpoint']}</a:Address></a:EndpointReference>"
        f"<d:Types>{profile['types']}</d:Types>"
        f"{scopes}"
        f"<d:XAddrs>{profile['xaddrs'].format(address=address)}</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion>"
        "</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>"
    ).encode()


INSTANCE = int(time.time())


def wsd_socket(interface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    index = socket.if_nametoindex(interface)
    mreqn = socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0") + struct.pack("=i", index)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    s.setblocking(False)
    return s


def tcp_socket(port):
    # Dual-stack, so the link-local and ULA addresses answer as well.
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(64)
    s.setblocking(False)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--hostname", required=True)
    ap.add_argument("--tcp", default="")
    ap.add_argument("--wsd", choices=sorted(PROFILES))
    ap.add_argument("--interface", default="eth0")
    args = ap.parse_args()

    sel = selectors.DefaultSelector()
    for port in [int(p) for p in args.tcp.split(",") if p]:
        sel.register(tcp_socket(port), selectors.EVENT_READ, "tcp")
    profile = PROFILES.get(args.wsd)
    if profile:
        udp = wsd_socket(args.interface)
        sel.register(udp, selectors.EVENT_READ, "wsd")
    print("ready", flush=True)

    pending = []   # (due time, sequence, datagram, destination)
    sequence = 0
    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        for key, _ in sel.select(timeout):
            if key.data == "tcp":
                try:
                    conn, _ = key.fileobj.accept()
                    conn.close()
                except OSError:
                    pass
                continue
            try:
                data, sender = key.fileobj.recvfrom(65536)
            except OSError:
                continue
            probe = parse_probe(data)
            if probe is None:
                continue
            message_id, wanted = probe
            if wanted and not wanted & offered_types(profile):
                continue
            sequence += 1
            # Devices answer after a short random delay so that a network's worth of
            # replies does not arrive at once.
            reply = probe_matches(profile, args.address, message_id, sequence)
            heapq.heappush(pending, (time.monotonic() + random.uniform(0.01, 0.1), sequence,
                                     reply, sender))
            print(f"probe {message_id} from {sender[0]}", flush=True)
        while pending and pending[0][0] <= time.monotonic():
            _, _, reply, dest = heapq.heappop(pending)
            try:
                udp.sendto(reply, dest)
            except OSError as e:
                print(f"reply to {dest[0]} failed: {e}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
