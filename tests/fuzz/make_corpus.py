#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into corpus/<harness>/.

Seeds come from the test fixtures and the lab's captured replies, plus small
hand-made inputs in each harness's input format. Rerun after changing a
fixture or a format. Files whose names start with "found-" (inputs a fuzzer
found a fault with, kept as regression inputs) or "kept-" (seeds made by
other means) are left alone. corpus/rtnetlink is written by
capture_netlink.sh instead: kernel dumps need a namespace and root.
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
            if not path.name.startswith(("found-", "kept-")):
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


def vendors():
    # First byte: bit 0 passes a publication time to compact.
    clear("vendor_registry")
    banner = "# Generated by vendors.registry.invalid.\n"
    header = "# Veltrane vendor registrations v1\n# Source: test (CC0 1.0)\n"
    manuf = ("00000C000000\tCisco\tCisco Systems, Inc\n0050C2000000/36\tT\tThirty-six\n"
             "001B63000000/28\tT\tTwenty-eight\n001B66000000\tT\tThird\tfourth\n"
             "001B65000000/028\tT\tLeading zero\n021B63000000\tT\tLocal\n"
             "001B70000000\tT\t \x01 \n#001B71000000\tT\tComment\n"
             "001B72000000\tT\tOne\u2028001B73000000\tT\tTwo\x0bthree\n")
    compact = ("# Published: 1700000000\n# Downloaded: x\n00000C\tCisco Systems, Inc\n"
               "0050C2000\tThirty-six\n001b630\t\tTabs\n\t001B64\tLeading tab\n")
    write("vendor_registry", "manuf.txt", "\x01" + banner + manuf)
    write("vendor_registry", "manuf-undated.txt", "\x00" + banner + manuf)
    write("vendor_registry", "compact.txt", "\x00" + header + compact)
    write("vendor_registry", "duplicate.txt", "\x00" + header + "AC0000\tOnce\nAC0000\tAgain\n")


def ieee():
    # First byte: the listing's kind, 0 for 6 digits, 1 for 7 and 2 for 9.
    clear("ieee_listing")
    for kind, name in enumerate(["oui.txt", "mam.txt", "oui36.txt"]):
        write("ieee_listing", name, bytes([kind]) + (FIXTURES / "ieee" / name).read_bytes())
    write("ieee_listing", "iab.txt", b"\x02" + (FIXTURES / "ieee" / "iab.txt").read_bytes())
    write("ieee_listing", "odd.txt", "\x00" "00-22-72 (hex) x\n002272 (base 16) \t A \t B\u00a0C\n"
          "002273 (base 16) no block\n00-22-74 (hex) y\n002275 (base 16) other block\n")


def update():
    # Pieces cut at "\n=====\n": the machine's setting byte, then one
    # download per piece after its fate byte (see vendor_update_fuzz.cpp).
    clear("vendor_update")
    sep = "\n=====\n"
    banner = "# Generated by vendors.registry.invalid.\n# A comment line\n"
    shipped = "".join(f"AC{i:04X}000000\tShort\tMaker {i}\n" for i in range(3))
    fresh = shipped + "00000C000000\tCisco\tCisco Systems, Inc\n0050C2000000/36\tT\tThirty-six\n"
    lists = "\x00@SHA256@  manuf.txt\n"
    dated = lambda when, body: "\x08" + when + "\n" + banner + body
    cases = {
        "updated": ["\x00", lists, dated("Wed, 21 Oct 2015 07:28:00 GMT", fresh)],
        "undated": ["\x00", lists, "\x00" + banner + fresh],
        "older": ["\x01", lists, dated("Wed, 21 Oct 2015 07:28:00 GMT", fresh)],
        "newer": ["\x01", lists, dated("Sat, 01 Jan 2028 00:00:00 GMT", fresh)],
        "current": ["\x01", lists, dated("Tue, 14 Nov 2023 22:13:20 GMT", shipped)],
        "second-round": ["\x00", "\x00" + "0" * 64 + "  manuf.txt\n", "\x00" + banner + fresh,
                         lists, dated("Sat, 01 Jan 2028 00:00:00 GMT", fresh)],
        "two-mismatches": ["\x00", "\x00" + "0" * 64 + "  manuf.txt\n", "\x00" + banner + fresh,
                           "\x00" + "1" * 64 + " manuf.txt\n", "\x00" + banner + fresh],
        "list-upper-case": ["\x00", "\x00" + "A" * 64 + "  manuf.txt\n"],
        "list-asterisk": ["\x00", "\x00@SHA256@ *manuf.txt\n", "\x00" + banner + fresh],
        "redirected": ["\x00", lists, "\x04" + banner + fresh],
        "not-found": ["\x00", "\x02" + "nothing here"],
        "transport": ["\x00", "\x01"],
        "no-data-folder": ["\x02", lists, "\x00" + banner + fresh],
        "blocked-folder": ["\x04", lists, "\x00" + banner + fresh],
        "no-banner": ["\x00", lists, "\x00" + fresh],
    }
    for name, parts in cases.items():
        write("vendor_update", name + ".txt", sep.join(parts))


def helper():
    clear("command_request")
    requests = {
        "valid": '{"identifier":"2F1E0C7A-1B2C-4D5E-8F90-A1B2C3D4E5F6","executable":"/usr/bin/printf",'
                 '"arguments":["%s\\n","a\\u00e9b"],"timeout":30,"extra":null}',
        "wrong-types": '{"identifier":7,"executable":"/bin/true","arguments":"x","timeout":"1"}',
        "nul-argument": '{"identifier":"2F1E0C7A-1B2C-4D5E-8F90-A1B2C3D4E5F6","executable":"/bin/echo",'
                        '"arguments":["a\\u0000b"],"timeout":1e308}',
        "nested": '{"identifier":"x","executable":"/bin/true","arguments":[[["deep"]]],"timeout":-0}',
        "array": '[1,2,3]',
        "base64": "AAEC/w==",
    }
    for name, text in requests.items():
        write("command_request", name + ".json", text)

    # Beside these, kept-signed.bin: a file signed by veltrane_codesign with
    # a throwaway key, kept as it is.
    clear("code_signature")
    magic = b"VLTNSIG1"
    ident = b"com.orvellum.Veltrane"
    trailer = ident + bytes(32) + bytes(64) + struct.pack("<I", len(ident)) + magic
    write("code_signature", "unsigned.bin", b"\x7fELF" + bytes(56))
    write("code_signature", "unsigned-signed-here.bin", b"\x7fELF" + bytes(60))
    write("code_signature", "bad-signature.bin", b"\x7fELF" + bytes(60) + trailer)
    write("code_signature", "oversized-identifier.bin", b"#!" + struct.pack("<I", 5000) + magic)
    write("code_signature", "trailer-only.bin", trailer)

    clear("command_line")
    for name, words in {"info": ["info"], "scan": ["scan"], "watch": ["watch", "en0"],
                        "check": ["check-services", "en0", "192.168.1.20", "3C:22:FB:00:11:22"],
                        "bad-selector": ["scan", "EN0!"], "update": ["vendor-update", "x"]}.items():
        write("command_line", name + ".txt", "\0".join(words))


def view():
    # A width byte, then one line the tool printed (tests/fixtures/lab/view).
    clear("view_documents")
    for path in sorted((FIXTURES / "lab" / "view").glob("*.jsonl")):
        for i, line in enumerate(path.read_bytes().splitlines()):
            for width in (0, 40, 70):
                write("view_documents", f"{path.stem}-{i}-{width}.json", bytes([width]) + line)
    write("view_documents", "hostile-name.json",
          b"\x28" + b'{"interface":"eth0","devices":[{"address":"10.0.0.2","name":"\\u001b]0;x\\u0007"}]}')
    write("view_documents", "garbage.txt", b"\x00Segmentation fault\x1b[2J\x9b\xff")
    # "info" of a tool that named no primary interface, router or choice of "auto" yet.
    write("view_documents", "info-older.json",
          b"\x46" + b'{"interfaces":[{"id":"WAN","name":"Virtual Ethernet","network":"203.0.113.0\\/24"}],'
          b'"vendorInfo":{"count":46501,"sourceDate":1661631410.0}}')


if __name__ == "__main__":
    mdns()
    replies()
    echo()
    neighbors()
    addresses()
    vendors()
    ieee()
    update()
    helper()
    view()
