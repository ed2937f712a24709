// Dumps of the kernel's link, route and neighbour tables over rtnetlink, in
// the namespace of the calling thread. Linux only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "discovery/net/netlink_messages_linux.h"

namespace veltrane {

/// Every device; absent when the kernel cannot be asked. A dump that the
/// kernel keeps marking interrupted is asked again a few times; if it never
/// runs through undisturbed, the last complete listing stands.
std::optional<std::vector<LinkRecord>> linkRecords();
/// Every route of `family` (AF_INET or AF_INET6) in every table.
std::optional<std::vector<RouteRecord>> routeRecords(int family);
/// Every nexthop object of both families.
std::optional<std::vector<NexthopRecord>> nexthopRecords();
/// The IPv4 and IPv6 neighbour entries of the interface with `index`, in one
/// dump, each table in the kernel's order.
std::optional<std::vector<NeighborRecord>> neighborRecords(uint32_t index);

}  // namespace veltrane
