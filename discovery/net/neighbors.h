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
  /// The device itself confirmed lately that it holds the address, so the
  /// entry is evidence that the device is present. An entry the table still
  /// holds without that (a stale one, or one that our own sending has put
  /// back to verification) is not, unless the device answers the round.
  bool confirmed = true;

  bool operator==(const Neighbor&) const = default;
};

/// Every entry of both tables with a hardware address, confirmed or not: ARP
/// entries first, then IPv6 entries, each in table order.
std::vector<Neighbor> neighborTable(const LocalInterface& on);

/// The confirmed entries of `neighborTable`: evidence that a device is present.
std::vector<Neighbor> neighbors(const LocalInterface& on);

}  // namespace veltrane
