// The rtnetlink records the tool reads, and the readers that take them out of
// a buffer of kernel answers. The readers are pure: they see only the bytes
// they are given, so a test or a fuzzer can hand them anything. Linux only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
  /// The index of the bridge or bond this device is a port of, 0 for none.
  uint32_t master = 0;

  bool operator==(const LinkRecord&) const = default;
};

/// One next hop of a route.
struct RouteHop {
  /// Output interface index, 0 when the hop names none.
  uint32_t outputIndex = 0;
  /// Gateway address text (IPv6 uncompressed), empty when the hop has none.
  std::string gateway;
  /// RTNH_F_* flags (dead, link down, ...).
  uint32_t flags = 0;

  bool operator==(const RouteHop&) const = default;
};

/// One route of a routing table, reduced to what choosing a default route needs.
struct RouteRecord {
  uint32_t table = 0;
  uint8_t prefixLength = 0;
  /// Length of the source prefix; non-zero for a source-specific route.
  uint8_t sourcePrefixLength = 0;
  /// RTN_* route type.
  uint8_t type = 0;
  uint32_t metric = 0;
  /// The route's own next hop; its flags are the route's.
  RouteHop hop;
  /// The next hops of a multipath route, in the kernel's order; empty otherwise.
  std::vector<RouteHop> multipath;
  /// The nexthop object the route goes through (RTA_NH_ID), 0 for none. With
  /// net.ipv4.nexthop_compat_mode 0 the kernel then sends no hop of its own.
  uint32_t nexthopId = 0;

  bool operator==(const RouteRecord&) const = default;
};

/// One nexthop object (`ip nexthop`): a single hop, a group of others, or a
/// blackhole.
struct NexthopRecord {
  uint32_t id = 0;
  /// RTNH_F_* flags (dead, link down, ...).
  uint32_t flags = 0;
  uint32_t outputIndex = 0;
  /// Gateway address text (IPv6 uncompressed), empty when the hop has none.
  std::string gateway;
  /// The member ids of a group, in the kernel's order; empty otherwise.
  std::vector<uint32_t> group;
  bool blackhole = false;

  bool operator==(const NexthopRecord&) const = default;
};

/// The kernel's record of when a neighbour entry last changed (NDA_CACHEINFO):
/// each field is an age, in clock ticks (sysconf(_SC_CLK_TCK) per second).
struct NeighborAges {
  /// Since reachability was last confirmed.
  uint32_t confirmed = 0;
  /// Since the entry was last used to send.
  uint32_t used = 0;
  /// Since the entry last changed.
  uint32_t updated = 0;

  bool operator==(const NeighborAges&) const = default;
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
  /// NUD_* state.
  uint16_t state = 0;
  /// Absent when the kernel sent none.
  std::optional<NeighborAges> ages;

  bool operator==(const NeighborRecord&) const = default;
};

/// Where a buffer of dump answers left the dump.
enum class DumpState {
  /// Every message was read; the dump goes on in the next buffer.
  more,
  /// The kernel ended the dump.
  done,
  /// An error answer, a malformed message, or an answer to another request.
  failed,
};

struct DumpRead {
  DumpState state = DumpState::more;
  /// Some message carried NLM_F_DUMP_INTR: the table changed while the dump
  /// ran, so what was read may miss or repeat entries.
  bool interrupted = false;

  bool operator==(const DumpRead&) const = default;
};

/// Which request the answers must belong to; 0 accepts any.
struct DumpRequest {
  uint32_t sequence = 0;
  uint32_t portid = 0;
};

// Each reader appends the records of one buffer of answers (as one receive
// returned it, aligned or not) to `into` and says where that left the dump.
// Messages of other types are passed over; nothing after a failure is read.

DumpRead readLinkMessages(std::span<const uint8_t> buffer, DumpRequest request,
                           std::vector<LinkRecord>& into);
/// Only routes of `family` (AF_INET or AF_INET6) that the kernel did not clone.
DumpRead readRouteMessages(std::span<const uint8_t> buffer, DumpRequest request, int family,
                            std::vector<RouteRecord>& into);
/// Every nexthop object.
DumpRead readNexthopMessages(std::span<const uint8_t> buffer, DumpRequest request,
                             std::vector<NexthopRecord>& into);
/// Only IPv4 and IPv6 entries of the interface with `index` that name an address.
DumpRead readNeighborMessages(std::span<const uint8_t> buffer, DumpRequest request,
                               uint32_t index, std::vector<NeighborRecord>& into);

}  // namespace veltrane
