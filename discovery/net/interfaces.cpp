// The interface inventory's portable core: the walk, the choice, the link
// fingerprint, link membership, the primary interfaces and the model text.
#include "discovery/net/interfaces.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "discovery/net/interfaces_platform.h"
#include "discovery/net/text.h"

namespace veltrane {
namespace {

// Up and running, and neither loopback nor point-to-point (0x59 and 0x41).
constexpr unsigned kTestedFlags = IFF_UP | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_RUNNING;
constexpr unsigned kWantedFlags = IFF_UP | IFF_RUNNING;

std::optional<std::string> numericText(const RecordAddress& address) {
  sockaddr_storage storage{};
  if (address.family == AddressFamily::ipv4 && address.bytes.size() == 4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
    std::memcpy(&storage, &v4, sizeof v4);
  } else if (address.family == AddressFamily::ipv6 && address.bytes.size() == 16) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
    std::memcpy(&storage, &v6, sizeof v6);
  } else {
    return std::nullopt;
  }
  return numericAddress(reinterpret_cast<const sockaddr*>(&storage));
}

std::optional<std::string> displayName(const std::string& id,
                                       const std::map<std::string, std::string>& displayNames) {
  if (auto found = displayNames.find(id); found != displayNames.end()) return found->second;
  if (startsWith(id, "bridge")) return "Bridge";
  return std::nullopt;
}

// Returns false when the record is to be skipped without touching the interface.
bool recordIPAddress(LocalInterface& interface, const InterfaceAddressRecord& record) {
  const auto addressText = numericText(*record.address);
  const auto maskText = record.netmask ? numericText(*record.netmask) : std::nullopt;
  if (!addressText || !maskText) return false;
  const auto address = ipv4Value(*addressText);
  const auto mask = ipv4Value(*maskText);
  if (address && mask && *address != 0) {
    interface.ipv4.push_back(IPv4Network{*address, *mask});
    interface.addresses.insert(*addressText);
    return true;
  }
  const auto address6 = ipv6Bytes(*addressText);
  const auto mask6 = ipv6Bytes(*maskText);
  if (address6 && mask6) {
    interface.ipv6.push_back(IPv6Network{*address6, *mask6});
    interface.addresses.insert(*addressText);
  }
  return true;
}

void recordLinkAddress(LocalInterface& interface, const std::vector<uint8_t>& bytes) {
  if (bytes.size() != 6) return;
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  interface.hardware = hardwareAddress(text).value_or("");
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

}  // namespace

std::vector<LocalInterface> inventory(
    const std::vector<InterfaceAddressRecord>& records,
    const std::map<std::string, std::string>& displayNames,
    const std::function<uint32_t(const std::string&)>& indexOf) {
  std::map<std::string, LocalInterface> working;
  for (const InterfaceAddressRecord& record : records) {
    if ((record.flags & kTestedFlags) != kWantedFlags || !record.address) continue;
    // Ids are printed as UTF-8 and given back as selectors; a name that is
    // not UTF-8 would be printed as another name that matches nothing.
    if (!isValidUTF8(record.name)) continue;
    const auto name = displayName(record.name, displayNames);
    if (!name) continue;
    const uint32_t index = indexOf(record.name);
    if (index == 0) continue;

    LocalInterface interface;
    if (auto found = working.find(record.name); found != working.end()) {
      interface = found->second;
    } else {
      interface.id = record.name;
      interface.name = *name;
      interface.index = index;
    }
    switch (record.address->family) {
      case AddressFamily::ipv4:
      case AddressFamily::ipv6:
        if (!recordIPAddress(interface, record)) continue;
        break;
      case AddressFamily::link:
        recordLinkAddress(interface, record.address->bytes);
        break;
      case AddressFamily::other:
        break;
    }
    working[record.name] = std::move(interface);
  }

  std::vector<LocalInterface> usable;
  for (auto& [id, interface] : working) {
    if (!interface.addresses.empty()) usable.push_back(std::move(interface));
  }
  return usable;
}

std::vector<LocalInterface> localInterfaces() {
  const auto records = interfaceAddressRecords();
  if (!records) return {};
  return inventory(*records, interfaceDisplayNames(), interfaceIndex);
}

InterfaceChoice LocalInterface::choice() const {
  return InterfaceChoice{id, name, ipv4.empty() ? "IPv6" : ipv4.front().description()};
}

std::string LocalInterface::scopeFingerprint(const std::set<std::string>& gateways) const {
  std::set<std::string> networks;
  for (const IPv4Network& network : ipv4) networks.insert(network.description());
  for (const IPv6Network& network : ipv6) {
    std::vector<uint8_t> prefix(std::min(network.address.size(), network.mask.size()));
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = network.address[i] & network.mask[i];
    networks.insert(hexBytes(prefix));
  }
  std::string fingerprint = id + "|" + hardware;
  for (const std::string& network : networks) fingerprint += "|" + network;
  for (const std::string& gateway : gateways) fingerprint += "|" + gateway;
  return fingerprint;
}

bool LocalInterface::directlyConnected(std::string_view address) const {
  if (const auto v4 = ipv4Value(address)) {
    return std::any_of(ipv4.begin(), ipv4.end(),
                       [&](const IPv4Network& network) { return network.contains(*v4); });
  }
  if (const auto v6 = ipv6Bytes(address)) {
    const std::vector<uint8_t>& bytes = *v6;
    if (bytes[0] == 0xFF) return false;
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return false;
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return !ipv6.empty();
    return std::any_of(ipv6.begin(), ipv6.end(),
                       [&](const IPv6Network& network) { return network.contains(bytes); });
  }
  return false;
}

PrimaryInterfaces primaryInterfaces(
    const std::function<std::optional<GlobalState>(std::string_view family)>& globalState) {
  PrimaryInterfaces primary;
  for (std::string_view family : {"IPv4", "IPv6"}) {
    const auto state = globalState(family);
    if (!state || !state->primaryInterface) continue;
    const std::string& id = *state->primaryInterface;
    primary.ids.push_back(id);
    if (!state->router) continue;
    if (auto router = canonicalIP(*state->router, id)) primary.gateways[id].insert(*router);
  }
  return primary;
}

PrimaryInterfaces primaryInterfaces() { return primaryInterfaces(globalState); }

std::string cleanedModel(std::string_view bytes) {
  return displayText(decodeUTF8(bytes.substr(0, bytes.find('\0'))));
}

const std::string& localMacModel() {
  // A function-local static is initialised once, also under concurrent first use.
  static const std::string model = cleanedModel(machineModel());
  return model;
}

}  // namespace veltrane
