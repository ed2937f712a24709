// The Linux choices behind the interface inventory that are worth testing on
// their own: the display name of a device and the default route that wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/net/netlink_linux.h"

namespace veltrane {

/// What the kernel says about one device, for naming it.
struct LinkDescription {
  /// ARPHRD_* hardware type.
  uint16_t type = 0;
  /// rtnetlink link kind, empty for a device with a driver of its own.
  std::string kind;
  /// The device is a wireless LAN interface.
  bool wireless = false;
  /// The device sits on a bus (it has a parent device): real hardware.
  bool physical = false;
  /// The device has a master (IFLA_MASTER).
  bool enslaved = false;
  /// The link kind of that master ("bridge", "bond", "team", "vrf", ...);
  /// empty when there is none or it is not known.
  std::string masterKind;

  bool operator==(const LinkDescription&) const = default;
};

/// Whether the device is a port of a bridge, bond or team (or an Open vSwitch
/// datapath), which receives in its place: such a port has no traffic of its
/// own to scan. A member of a VRF, or of any other master, keeps its own
/// traffic (a VRF only chooses its routing table). A master whose kind is
/// not known counts as one that receives in its place.
bool isPort(const LinkDescription& link);

/// "Wi-Fi", "Ethernet", "Bridge", ... for wireless and Ethernet-like devices
/// that are not ports of another; absent for every other device, which the
/// inventory then leaves out.
std::optional<std::string> linkDisplayName(const LinkDescription& link);

/// Gives every route through a nexthop object (RTA_NH_ID) the hops of that
/// object, as the kernel sends them itself in its compatibility mode: a
/// group's members in order as multipath hops. A route whose object is
/// missing gets a dead hop, and one through a blackhole object becomes a
/// blackhole route, so that neither is chosen to send through.
void resolveNexthops(std::vector<RouteRecord>& routes, const std::vector<NexthopRecord>& nexthops);

/// The next hop of the main table's default route with the lowest metric (the
/// first of equals, as the kernel prefers it): its first hop that is neither
/// dead nor link-down. Source-specific defaults ("from 2001:db8::/64") serve
/// only their own source addresses and do not count. Absent when there is no
/// such route or when it is not a unicast route through an interface.
std::optional<RouteHop> primaryRoute(const std::vector<RouteRecord>& routes);

}  // namespace veltrane
