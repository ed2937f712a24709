"""The lab network's hosts: addresses, hardware addresses and the peers each one runs."""

import dataclasses
import ipaddress
import secrets

# Everything a host announces is fixed here so tests and fixtures can rely on it;
# only the subnets and the run id change from run to run.

SCANNER_OCTET = 10


@dataclasses.dataclass(frozen=True)
class AvahiService:
    type: str
    name: str
    port: int
    txt: tuple = ()


@dataclasses.dataclass(frozen=True)
class Host:
    name: str            # namespace and switch port name (at most 15 bytes)
    role: str            # what the host stands for on a home network
    octet: int           # last byte of its IPv4 address in the lab subnet
    mac: str
    vendor: str          # the organisation /usr/share/ieee-data/oui.csv lists for the MAC
    hostname: str
    ipv6: bool = True            # a ULA address besides the link-local one
    answers_ping: bool = True
    off_subnet: bool = False     # addressed in the neighbouring subnet, not the lab's
    tcp: tuple = ()              # ports that accept connections
    avahi: tuple = ()            # services published by avahi-daemon
    avahi_ipv4: bool = True
    avahi_ipv6: bool = True
    wsd: str = ""                # our WS-Discovery responder: "windows" or "camera"
    wsdd: bool = False
    minidlna: bool = False
    miniupnpd: bool = False
    drop: tuple = ()             # nftables drops: "echo", "tcp"
    flood: bool = False          # floods every probe round with hostile replies (flood.py)
    crowd: bool = False          # announces hundreds of services and addresses (crowd.py)


# A TXT record the size of a real IPP printer's (about 450 bytes).
PRINTER_IPP_TXT = (
    "txtvers=1", "qtotal=1", "rp=ipp/print", "ty=Laser Printer 2000",
    "product=(Laser Printer 2000)", "note=Second floor, copy room",
    "adminurl=http://office-printer.local./net/net/airprint.html",
    "priority=25", "usb_MFG=Brother", "usb_MDL=LP-2000",
    "pdl=application/octet-stream,image/pwg-raster,image/urf,application/pdf,"
    "image/jpeg,application/postscript,application/vnd.hp-PCL",
    "Color=F", "Duplex=T", "Fax=F", "Scan=T", "Copies=T", "Collate=T",
    "Staple=F", "Bind=F", "Sort=F", "Punch=0", "Transparent=T", "Binary=T",
    "TLS=1.2", "kind=document,envelope", "PaperMax=legal-A4",
    "URF=SRGB24,W8,CP1,IS4-1,MT1-3-4-5-8,OB10,PQ4,RS300-600,V1.4,DM1",
    "UUID=e3248000-80ce-11db-8000-3c2af4112233", "mopria-certified=2.0",
    "print_wfds=T",
)

MEDIA_RECEIVER_MAC = "60:8B:0E:2C:3D:4E"

HOSTS = (
    Host("router", "router with an internet gateway", 1, "38:94:ED:1A:2B:01", "NETGEAR",
         "router", miniupnpd=True),
    Host("printer", "network printer", 20, "3C:2A:F4:11:22:33", "Brother Industries, LTD.",
         "office-printer", tcp=(631, 9100), avahi=(
             AvahiService("_ipp._tcp", "Office Printer", 631, PRINTER_IPP_TXT),
             AvahiService("_printer._tcp", "Office Printer", 515,
                          ("txtvers=1", "qtotal=1", "rp=queue", "ty=Laser Printer 2000",
                           "model=LP-2000 Series")),
         )),
    Host("tv", "media receiver", 21, MEDIA_RECEIVER_MAC, "Apple, Inc.", "Living-Room", avahi=(
        AvahiService("_airplay._tcp", "Living Room", 7000,
                     (f"deviceid={MEDIA_RECEIVER_MAC}", "features=0x5A7FFFF7,0x1E",
                      "flags=0x244", "model=AppleTV6,2", "srcvers=670.6.2", "protovers=1.1")),
        AvahiService("_raop._tcp", MEDIA_RECEIVER_MAC.replace(":", "") + "@Living Room", 7000,
                     ("cn=0,1,2,3", "da=true", "et=0,3,5", "ft=0x5A7FFFF7,0x1E", "am=AppleTV6,2",
                      "md=0,1,2", "sf=0x244", "tp=UDP", "vn=65537", "vs=670.6.2")),
    )),
    Host("mac", "laptop computer", 22, "88:B2:91:5A:6B:7C", "Apple, Inc.", "Office-MBP", avahi=(
        AvahiService("_companion-link._tcp", "Office\u2019s MacBook Pro", 49153,
                     ("rpMac=0", "rpHN=5e1f2a3b4c5d", "rpFl=0x20000", "rpHA=9a8b7c6d5e4f",
                      "rpMd=MacBookPro18,3", "rpVr=510.60.1", "rpAD=1a2b3c4d5e6f")),
        AvahiService("_device-info._tcp", "Office\u2019s MacBook Pro", 0,
                     ("model=MacBookPro18,3", "osxvers=23")),
        AvahiService("_ssh._tcp", "Office\u2019s MacBook Pro", 22),
    )),
    Host("smarthome", "smart-home thermostat", 23, "44:61:32:AB:CD:EF", "ecobee inc",
         "Hallway-Thermostat", avahi=(
             AvahiService("_hap._tcp", "Hallway Thermostat", 1200,
                          ("c#=2", "ff=0", "id=44:61:32:AB:CD:EF", "md=Thermostat Lite",
                           "pv=1.1", "s#=1", "sf=0", "ci=9", "sh=Yq1QmA==")),
         )),
    Host("nas", "file server announcing over IPv6 only", 24, "00:11:32:0A:0B:0C",
         "Synology Incorporated", "family-nas", avahi_ipv4=False, avahi=(
             AvahiService("_smb._tcp", "Family NAS", 445),
             AvahiService("_device-info._tcp", "Family NAS", 0, ("model=Xserve",)),
         )),
    Host("fileserver", "Linux file server with WS-Discovery", 25, "AC:ED:5C:01:02:03",
         "Intel Corporate", "fileserver", wsdd=True),
    Host("windows", "Windows computer", 26, "98:E7:43:44:55:66", "Dell Inc.", "DESKTOP-LAB7Q2M",
         tcp=(445, 3389, 5900), wsd="windows"),
    Host("mediaserver", "DLNA media server", 27, "00:90:A9:77:88:99", "WESTERN DIGITAL",
         "media-server", minidlna=True),
    Host("camera", "network camera", 28, "44:47:CC:12:34:56",
         "Hangzhou Hikvision Digital Technology Co.,Ltd.", "front-door-cam", tcp=(554,),
         wsd="camera"),
    Host("quiet", "device that ignores ping", 29, "24:6F:28:9A:BC:DE", "Espressif Inc.",
         "smart-plug", answers_ping=False, drop=("echo", "tcp")),
    Host("phone", "phone with a private address", 30, "DA:A1:19:5E:6F:70", "",
         "phone"),
    Host("pi", "single-board computer with screen sharing", 31, "E4:5F:01:AA:BB:CC",
         "Raspberry Pi Trading Ltd", "raspberrypi", tcp=(5900,)),
    Host("labeler", "label printer with direct printing only", 32, "94:FB:29:0D:0E:0F",
         "Zebra Technologies Inc.", "label-printer", tcp=(9100,)),
    Host("stray", "laptop addressed in another subnet", 50, "04:92:26:31:41:59",
         "ASUSTek COMPUTER INC.", "visitor-laptop", ipv6=False, off_subnet=True,
         avahi_ipv6=False, avahi=(AvahiService("_rfb._tcp", "Visitor Laptop", 5900),)),
)

# Only in a lab brought up with --flood.
HOSTILE = Host("hostile", "host that floods every probe round with hostile replies", 40,
               "02:48:4F:53:54:40", "", "hostile", ipv6=False, flood=True)

# Only in a lab brought up with --flood: it forges nothing, but announces far
# more over multicast DNS than any device does.
CROWD = Host("crowd", "host that announces hundreds of services and addresses", 41,
             "02:43:52:4F:57:44", "", "crowd", ipv6=False, crowd=True)

# Addresses of the lab subnet that no host has; the hostile host forges echo
# replies from them.
PHANTOM_OCTETS = tuple(range(200, 210))
# More such addresses: the hostile host forges multicast DNS answers (seven
# senders, 32 instances each) and SSDP replies (twelve senders, sixteen each)
# from them, enough to fill the round's limits on their own.
FORGED_MDNS_OCTETS = tuple(range(150, 157))
FORGED_SSDP_OCTETS = tuple(range(160, 172))

SCANNER = Host("scanner", "the machine running the discovery tool", SCANNER_OCTET,
               "C4:2A:D0:10:00:0A", "Apple, Inc.", "scanner")


def link_local(mac):
    """The EUI-64 link-local address the kernel derives from a hardware address."""
    b = bytearray(int(x, 16) for x in mac.split(":"))
    b[0] ^= 0x02
    eui = bytes(b[:3]) + b"\xff\xfe" + bytes(b[3:])
    return str(ipaddress.IPv6Address(b"\xfe\x80" + b"\x00" * 6 + eui))


def is_locally_administered(mac):
    return int(mac.split(":")[0], 16) & 0x02 != 0


@dataclasses.dataclass
class Plan:
    """One run's names and addresses."""
    run_id: str
    subnet: ipaddress.IPv4Network
    other_subnet: ipaddress.IPv4Network
    prefix6: ipaddress.IPv6Network
    flood: bool = False

    @property
    def hosts(self):
        return HOSTS + ((HOSTILE, CROWD) if self.flood else ())

    def phantoms(self):
        return [str(self.subnet.network_address + o) for o in PHANTOM_OCTETS]

    def forged(self, octets):
        return [str(self.subnet.network_address + o) for o in octets]

    @property
    def interface(self):
        return "lab" + self.run_id

    def ipv4(self, host):
        net = self.other_subnet if host.off_subnet else self.subnet
        return str(net.network_address + host.octet)

    def ipv6(self, host):
        # ::20 for .20, so the two families read alike.
        if not host.ipv6:
            return ""
        return str(self.prefix6.network_address + int(str(host.octet), 16))

    def describe(self):
        """The lab description handed to tests (lab.json)."""
        router = next(h for h in HOSTS if h.name == "router")
        hosts = []
        for h in self.hosts:
            hosts.append({
                "name": h.name, "role": h.role, "hostname": h.hostname,
                "ipv4": self.ipv4(h), "ipv6": self.ipv6(h), "linkLocal": link_local(h.mac),
                "hardware": h.mac, "vendor": h.vendor,
                "locallyAdministered": is_locally_administered(h.mac),
                "answersPing": h.answers_ping, "onSubnet": not h.off_subnet,
                "tcp": list(h.tcp),
                "services": [{"type": s.type, "name": s.name, "port": s.port,
                              "txt": list(s.txt)} for s in h.avahi],
                "mdnsFamilies": ([f for f, on in (("ipv4", h.avahi_ipv4), ("ipv6", h.avahi_ipv6))
                                  if on] if h.avahi else []),
                "ssdp": h.miniupnpd or h.minidlna,
                "wsd": h.wsd or ("typed" if h.wsdd else ""),
                "peers": peer_names(h),
                "flood": h.flood,
            })
        return {
            "runId": self.run_id,
            "interface": self.interface,
            "subnet": str(self.subnet),
            "otherSubnet": str(self.other_subnet),
            "prefix6": str(self.prefix6),
            "address": self.ipv4(SCANNER),
            "address6": self.ipv6(SCANNER),
            "linkLocal": link_local(SCANNER.mac),
            "hardware": SCANNER.mac,
            "router": self.ipv4(router),
            "router6": link_local(router.mac),
            "hosts": hosts,
            "forged": (self.phantoms() + self.forged(FORGED_MDNS_OCTETS) + self.forged(FORGED_SSDP_OCTETS)
                       if self.flood else []),
        }


def peer_names(h):
    names = []
    if h.avahi:
        names.append("avahi-daemon")
    if h.wsdd:
        names.append("wsdd")
    if h.minidlna:
        names.append("minidlna")
    if h.miniupnpd:
        names.append("miniupnpd")
    if h.tcp or h.wsd:
        names.append("peer.py")
    if h.drop:
        names.append("nftables")
    if h.flood:
        names.append("flood.py")
    if h.crowd:
        names.append("crowd.py")
    return names


def random_plan(taken, subnet=None, prefix6=None, flood=False):
    """Draws subnets that overlap none of the networks in `taken`."""
    run_id = secrets.token_hex(3)

    def clashes(net):
        return any(net.overlaps(t) for t in taken)

    if subnet is not None:
        net = ipaddress.IPv4Network(subnet)
        if net.prefixlen != 24 or not net.is_private:
            raise ValueError(f"{subnet} is not a private /24")
        other = ipaddress.IPv4Network((int(net.network_address) ^ 0x100, 24))
        if clashes(net) or clashes(other):
            raise ValueError(f"{subnet} or its neighbour is in use on this machine")
    else:
        for _ in range(1000):
            # 10.16.0.0-10.250.255.0, paired with the /24 that differs in bit 8.
            base = (10 << 24) | (secrets.choice(range(16, 251)) << 16) | (secrets.randbelow(256) << 8)
            net = ipaddress.IPv4Network((base, 24))
            other = ipaddress.IPv4Network((base ^ 0x100, 24))
            if not clashes(net) and not clashes(other):
                break
        else:
            raise RuntimeError("no free private /24 found")
    if prefix6 is not None:
        p6 = ipaddress.IPv6Network(prefix6)
        if p6.prefixlen != 64 or p6.network_address.packed[0] != 0xFD:
            raise ValueError(f"{prefix6} is not a ULA /64")
    else:
        p6 = ipaddress.IPv6Network((b"\xfd" + secrets.token_bytes(5) + b"\x00\x00" + b"\x00" * 8, 64))
    return Plan(run_id, net, other, p6, flood)
