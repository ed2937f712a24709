// The kernel's ARP and IPv6 neighbour caches of one interface.
#pragma once

#include <string>
#include <vector>

#include "discovery/net/interfaces.h"

namespace veltrane {

/// One neighbour-cache entry that passed every check.
struct Neighbor {
  std::string ip;
  std::string hardware;
  /// "ARP cache" or "IPv6 neighbor cache".
  std::string source;

  bool operator==(const Neighbor&) const = default;
};

/// ARP entries first, then IPv6 entries, each in table order.
std::vector<Neighbor> neighbors(const LocalInterface& on);

}  // namespace veltrane
