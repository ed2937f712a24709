// The interface inventory on Linux: getifaddrs with AF_PACKET link records,
// display names from rtnetlink and sysfs, primary interfaces from the main
// routing table, the model from DMI or the device tree.
#include "discovery/net/interfaces_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "discovery/net/interfaces_platform.h"

namespace veltrane {
namespace {

struct AddressListFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::optional<RecordAddress> recordAddress(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  switch (address->sa_family) {
    case AF_INET: {
      sockaddr_in v4;
      std::memcpy(&v4, address, sizeof v4);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
      return RecordAddress{AddressFamily::ipv4, {bytes, bytes + 4}};
    }
    case AF_INET6: {
      sockaddr_in6 v6;
      std::memcpy(&v6, address, sizeof v6);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&v6.sin6_addr);
      return RecordAddress{AddressFamily::ipv6, {bytes, bytes + 16}};
    }
    case AF_PACKET: {
      sockaddr_ll link;
      std::memcpy(&link, address, sizeof link);
      const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
      return RecordAddress{AddressFamily::link, {link.sll_addr, link.sll_addr + length}};
    }
    default:
      return RecordAddress{AddressFamily::other, {}};
  }
}

// IPv4 addresses with a label ("eth0:1") are listed under the label; device
// names never contain ":", so the device is what comes before it.
std::string deviceName(std::string_view name) { return std::string(name.substr(0, name.find(':'))); }

bool sysfsHas(const std::string& id, const char* entry) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path("/sys/class/net") / id / entry, error);
}

LinkDescription describe(const LinkRecord& link, const std::vector<LinkRecord>& links) {
  LinkDescription description{
      .type = link.type,
      .kind = link.kind,
      .wireless = sysfsHas(link.name, "phy80211") || sysfsHas(link.name, "wireless"),
      .physical = sysfsHas(link.name, "device"),
      .enslaved = link.master != 0,
      .masterKind = {},
  };
  for (const LinkRecord& master : links) {
    if (link.master != 0 && master.index == link.master) description.masterKind = master.kind;
  }
  return description;
}

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The link kind sysfs knows: the DEVTYPE of the device's uevent.
std::string sysfsKind(const std::filesystem::path& device) {
  std::ifstream file(device / "uevent");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

uint32_t sysfsNumber(const std::filesystem::path& path) {
  return static_cast<uint32_t>(std::strtoul(firstLine(path).c_str(), nullptr, 10));
}

// When the kernel's link dump fails, sysfs describes the same devices,
// without the kind of those it gives no device type (a veth among them).
std::vector<LinkRecord> sysfsLinkRecords() {
  std::vector<LinkRecord> links;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
    LinkRecord link;
    link.name = entry.path().filename().string();
    link.index = sysfsNumber(entry.path() / "ifindex");
    link.type = static_cast<uint16_t>(sysfsNumber(entry.path() / "type"));
    link.kind = sysfsKind(entry.path());
    if (link.kind == "wlan") link.kind.clear();
    if (std::filesystem::exists(entry.path() / "master", error)) {
      // A master whose number cannot be read still makes the device a port.
      link.master = std::max<uint32_t>(1, sysfsNumber(entry.path() / "master" / "ifindex"));
    }
    links.push_back(std::move(link));
  }
  return links;
}

bool usable(const RouteHop& hop) { return (hop.flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0; }

// The hop the kernel sends through: the route's own, or the first live one
// of a multipath route.
std::optional<RouteHop> liveHop(const RouteRecord& route) {
  if (route.multipath.empty()) {
    if (!usable(route.hop)) return std::nullopt;
    return route.hop;
  }
  for (const RouteHop& hop : route.multipath) {
    if (usable(hop)) return hop;
  }
  return std::nullopt;
}

// A model text of 1 to 255 bytes, else absent.
std::optional<std::string> modelFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes(256, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.empty() || bytes.size() > 255) return std::nullopt;
  return bytes;
}

}  // namespace

bool isPort(const LinkDescription& link) {
  if (!link.enslaved) return false;
  // An Open vSwitch datapath takes its ports' traffic as a bridge does.
  static constexpr std::string_view kReceivingMasters[] = {"bridge", "bond", "team", "openvswitch", ""};
  return std::find(std::begin(kReceivingMasters), std::end(kReceivingMasters), link.masterKind) !=
         std::end(kReceivingMasters);
}

std::optional<std::string> linkDisplayName(const LinkDescription& link) {
  if (isPort(link)) return std::nullopt;
  if (link.wireless) return "Wi-Fi";
  if (link.type != ARPHRD_ETHER) return std::nullopt;
  if (link.kind.empty()) return link.physical ? "Ethernet" : "Virtual Interface";
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"bridge", "Bridge"},
      {"bond", "Bond"},
      {"vlan", "VLAN"},
      {"veth", "Virtual Ethernet"},
      // A tun device of Ethernet type is a tap.
      {"tun", "Tap"},
      {"macvlan", "MACVLAN"},
      {"macvtap", "MACVTAP"},
      {"ipvlan", "IPVLAN"},
      {"vxlan", "VXLAN"},
  };
  for (const auto& [kind, name] : kKinds) {
    if (link.kind == kind) return std::string(name);
  }
  return "Virtual Interface";
}

std::optional<RouteHop> primaryRoute(const std::vector<RouteRecord>& routes) {
  const RouteRecord* best = nullptr;
  std::optional<RouteHop> hop;
  for (const RouteRecord& route : routes) {
    if (route.table != RT_TABLE_MAIN || route.prefixLength != 0) continue;
    if (route.sourcePrefixLength != 0) continue;
    const auto live = liveHop(route);
    // A unicast default without a live hop gives way; an unreachable,
    // blackhole or prohibit one still counts.
    if (!live && route.type == RTN_UNICAST) continue;
    if (best == nullptr || route.metric < best->metric) {
      best = &route;
      hop = live;
    }
  }
  // An unreachable, blackhole or prohibit default in front routes nothing.
  if (best == nullptr || best->type != RTN_UNICAST || !hop || hop->outputIndex == 0) {
    return std::nullopt;
  }
  return hop;
}

void resolveNexthops(std::vector<RouteRecord>& routes, const std::vector<NexthopRecord>& nexthops) {
  const auto find = [&](uint32_t id) -> const NexthopRecord* {
    for (const NexthopRecord& nexthop : nexthops) {
      if (nexthop.id == id) return &nexthop;
    }
    return nullptr;
  };
  const auto hopOf = [](const NexthopRecord& nexthop) {
    return RouteHop{nexthop.outputIndex, nexthop.gateway, nexthop.flags};
  };
  for (RouteRecord& route : routes) {
    if (route.nexthopId == 0) continue;
    const NexthopRecord* nexthop = find(route.nexthopId);
    if (nexthop == nullptr) {
      route.hop = RouteHop{0, "", RTNH_F_DEAD};
      continue;
    }
    if (nexthop->blackhole) {
      route.type = RTN_BLACKHOLE;
      continue;
    }
    if (nexthop->group.empty()) {
      route.hop = hopOf(*nexthop);
      continue;
    }
    route.multipath.clear();
    for (uint32_t id : nexthop->group) {
      const NexthopRecord* member = find(id);
      route.multipath.push_back(member != nullptr && !member->blackhole && member->group.empty()
                                    ? hopOf(*member)
                                    : RouteHop{0, "", RTNH_F_DEAD});
    }
  }
}

std::optional<std::vector<InterfaceAddressRecord>> interfaceAddressRecords() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, AddressListFree> list(raw);
  std::vector<InterfaceAddressRecord> records;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    records.push_back(InterfaceAddressRecord{
        .name = deviceName(entry->ifa_name != nullptr ? entry->ifa_name : ""),
        .flags = entry->ifa_flags,
        .address = recordAddress(entry->ifa_addr),
        .netmask = recordAddress(entry->ifa_netmask),
    });
  }
  return records;
}

std::map<std::string, std::string> interfaceDisplayNames() {
  std::map<std::string, std::string> names;
  auto links = linkRecords();
  if (!links) links = sysfsLinkRecords();
  for (const LinkRecord& link : *links) {
    if (link.name.empty()) continue;
    if (auto name = linkDisplayName(describe(link, *links))) names[link.name] = *name;
  }
  return names;
}

bool isInterfaceName(std::string_view id) {
  // The kernel's own test of a new device name; its white space includes
  // the no-break space 0xA0.
  if (id.empty() || id.size() >= IF_NAMESIZE || id == "." || id == "..") return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    return c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r') ||
           static_cast<unsigned char>(c) == 0xA0;
  });
}

uint32_t interfaceIndex(const std::string& id) { return if_nametoindex(id.c_str()); }

std::optional<GlobalState> globalState(std::string_view family) {
  const int addressFamily = family == "IPv4" ? AF_INET : family == "IPv6" ? AF_INET6 : AF_UNSPEC;
  if (addressFamily == AF_UNSPEC) return std::nullopt;
  auto routes = routeRecords(addressFamily);
  if (!routes) return std::nullopt;
  // Routes through nexthop objects name their hops only in the objects when
  // the kernel's compatibility mode is off; the objects are asked for then.
  const bool throughObjects = std::any_of(routes->begin(), routes->end(), [](const RouteRecord& route) {
    return route.nexthopId != 0 && route.hop.outputIndex == 0 && route.multipath.empty();
  });
  if (throughObjects) resolveNexthops(*routes, nexthopRecords().value_or(std::vector<NexthopRecord>{}));
  const auto route = primaryRoute(*routes);
  if (!route) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(route->outputIndex, name) == nullptr) return std::nullopt;
  GlobalState state;
  state.primaryInterface = std::string(name);
  if (!route->gateway.empty()) state.router = route->gateway;
  return state;
}

std::string machineModel() {
  for (const char* path : {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
    if (auto model = modelFile(path)) return *model;
  }
  return {};
}

}  // namespace veltrane
