#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into corpus/<harness>/.

Seeds come from the test fixtures and the lab's captured replies, plus small
hand-made inputs in each harness's input format. Rerun after changing a
fixture or a format; files the fuzzer found and that were kept by hand (any
name starting with "found-") are left alone.
"""
import hashlib
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures"
CORPUS = HERE / "corpus"


def write(harness, name, data):
    folder = CORPUS / harness
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def clear(harness):
    folder = CORPUS / harness
    if folder.exists():
        for path in folder.iterdir():
            if not path.name.startswith("found-"):
                path.unlink()


def copy_all(harness, pattern, prefix=""):
    for path in sorted(FIXTURES.glob(pattern)):
        write(harness, prefix + path.name, path.read_bytes())


def mdns():
    clear("mdns_message")
    copy_all("mdns_message", "mdns/*.bin")
    copy_all("mdns_message", "lab/mdns/*.bin", "lab-")
    for i, name in enumerate(["_ipp._tcp.local", "Office\\032Printer._ipp._tcp.local.",
                              "a\\.b\\\\c.local", "\\255\\000x.local", "."]):
        write("mdns_message", f"name-{i}.txt", name)

    # Datagrams after a byte that picks sender (low 3 bits: the harness's
    # table), port and delay; the lab's captures from their real senders.
    separator = b"\xF0MDNS"
    senders = {"printer": 0, "tv": 1, "mac": 2, "smarthome": 0, "nas": 2, "stray": 4}
    clear("mdns_browser")
    captures = sorted((FIXTURES / "lab" / "mdns").glob("*.bin"))
    whole = []
    for path in captures:
        host = path.name.split("-")[0]
        piece = bytes([senders.get(host, 0) | 0x10]) + path.read_bytes()
        whole.append(piece)
        write("mdns_browser", "lab-" + path.name, piece)
    write("mdns_browser", "lab-all.bin", separator.join(whole))
    for path in sorted((FIXTURES / "mdns").glob("*.bin")):
        write("mdns_browser", path.name, b"\x00" + path.read_bytes())


def replies():
    clear("ssdp_reply")
    copy_all("ssdp_reply", "replies/ssdp/*.bin")
    copy_all("ssdp_reply", "lab/ssdp/*.bin", "lab-")
    clear("wsd_reply")
    copy_all("wsd_reply", "replies/wsd/*.xml")
    copy_all("wsd_reply", "lab/wsd/*.xml", "lab-")


def echo():
    clear("echo_reply")
    marker = 0x5EED1234
    def reply(kind=0, mark=marker, sequence=1):
        return struct.pack(">BBHHHI", kind, 0, 0, 0x77, sequence, mark)
    header = bytes([0x45]) + bytes(19)
    cases = {
        "datagram": (0x0A4D0014, reply()),
        "raw": (0x0A4D0015, header + reply()),
        "request": (0x0A4D0016, reply(kind=8)),
        "other-marker": (0x0A4D0017, reply(mark=1)),
        "off-network": (0x0A4E0014, reply()),
        "own-address": (0x0A4D000A, reply()),
        "short": (0x0A4D0014, reply()[:11]),
        "long-header": (0x0A4D0014, bytes([0x4F]) + bytes(59) + reply()),
    }
    for name, (sender, datagram) in cases.items():
        write("echo_reply", name + ".bin", struct.pack(">II", marker, sender) + datagram)


def neighbors():
    clear("neighbor_tables")
    arp = [
        "? (192.168.1.1) at 3c:22:fb:0:11:22 on en0 ifscope [ethernet]",
        "router.lan (192.168.1.2) at 0:1b:63:a:bb:cc on en0 [ethernet]",
        "? (192.168.1.5) at (incomplete) on en0 ifscope [ethernet]",
        "? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]",
        "? (192.168.1.7%en0) at 0:11:22:33:44:55 on en0",
        "?\u00a0(192.168.1.8)\tat  0:11:22:33:44:56\u2003on en0",
        "? (192.168.1.4) at 0:0:0:0:0:4 on en0\u2028? (192.168.1.5) at 0:0:0:0:0:5 on en0\r\n",
    ]
    ndp = [
        "Neighbor                        Linklayer Address  Netif Expire    St Flgs Prbs",
        "fe80::1c2a:3bff:fe4d:5e6f%en0 1e:2a:3b:4d:5e:6f en0 23h59m58s S R",
        "fe80::1%en1 1e:2a:3b:4d:5e:6f en0 permanent R",
        "2001:db8:1:2::99 0:11:22:33:44:55 en0 expired S",
        "2001:DB8:1:2:0:0:0:98 0:11:22:33:44:55 en0 expired S",
    ]
    write("neighbor_tables", "both.txt", "\n".join(arp) + "\0" + "\n".join(ndp) + "\n")
    write("neighbor_tables", "arp.txt", "\n".join(arp) + "\n")
    write("neighbor_tables", "ndp.txt", "\0" + "\n".join(ndp))


def addresses():
    clear("address_text")
    for i, text in enumerate(["192.168.1.1", "10.77.0.255", "fe80::1%en0", "fe80::1%en1",
                              "2001:db8:1:2::5", "::ffff:10.0.0.1", "FD77:7:7:0:0:0:0:20",
                              "3c:22:fb:0:11:22", "01:00:5e:00:00:fb", "0:0:0:0:0:0",
                              "169.254.10.20", "1.2.3", "\xc0\xa8\x01\x14\xff\xff\xff\x00"]):
        write("address_text", f"{i:02}.txt", text.encode("latin-1"))
    clear("text")
    for i, text in enumerate(["Office\u2019s MacBook Pro", "  \u00c9cole\u2028line\u0085two\r\n",
                              "\x8cLiving\u200bRoom\x07", "%E2%80%99 %zz %41", "a//b/", "\ufeff\u0301x",
                              "Stra\u00dfe \u0130stanbul \u03a3"]):
        write("text", f"{i:02}.txt", text)


if __name__ == "__main__":
    mdns()
    replies()
    echo()
    neighbors()
    addresses()
