// Dumps of the kernel's link, route and neighbour tables over rtnetlink, in
// the namespace of the calling thread. Linux only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrane {

/// One network device as the kernel describes it.
struct LinkRecord {
  uint32_t index = 0;
  std::string name;
  /// ARPHRD_* hardware type.
  uint16_t type = 0;
  /// The link kind of a virtual device ("veth", "bridge", "bond", "vlan",
  /// "tun", ...), empty for a device of a driver of its own.
  std::string kind;

  bool operator==(const LinkRecord&) const = default;
};

/// One route of a routing table, reduced to what choosing a default route needs.
struct RouteRecord {
  uint32_t table = 0;
  uint8_t prefixLength = 0;
  /// RTN_* route type.
  uint8_t type = 0;
  uint32_t metric = 0;
  /// Output interface index, 0 when the route names none.
  uint32_t outputIndex = 0;
  /// Gateway address text (IPv6 uncompressed), empty when the route has none.
  std::string gateway;

  bool operator==(const RouteRecord&) const = default;
};

/// One entry of a neighbour table.
struct NeighborRecord {
  /// AF_INET or AF_INET6.
  int family = 0;
  uint32_t index = 0;
  /// Address text of the neighbour (IPv6 uncompressed), without scope suffix.
  std::string destination;
  /// The link-layer address bytes; absent for entries that have none
  /// (incomplete and failed ones).
  std::optional<std::vector<uint8_t>> linkLayer;
  uint16_t state = 0;

  bool operator==(const NeighborRecord&) const = default;
};

/// Every device; absent when the kernel cannot be asked.
std::optional<std::vector<LinkRecord>> linkRecords();
/// Every route of `family` (AF_INET or AF_INET6) in every table.
std::optional<std::vector<RouteRecord>> routeRecords(int family);
/// The IPv4 and IPv6 neighbour entries of the interface with `index`, in one
/// dump, each table in the kernel's order.
std::optional<std::vector<NeighborRecord>> neighborRecords(uint32_t index);

}  // namespace veltrane
