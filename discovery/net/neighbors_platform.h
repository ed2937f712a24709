// What the neighbour-table reader needs from the operating system, and the
// portable checks and text readers that turn table entries into neighbours.
// Each system implements `neighborTables` in neighbors_<os>.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/net/neighbors.h"

namespace veltrane {

/// One table entry of the interface being read: the address and link-layer
/// address texts as the table wrote them, not yet checked.
struct NeighborEntry {
  std::string address;
  std::string hardware;
  /// What `Neighbor::confirmed` says; tables without states confirm every entry.
  bool confirmed = true;

  bool operator==(const NeighborEntry&) const = default;
};

/// The entries of both caches for one interface, each in table order.
struct NeighborTables {
  std::vector<NeighborEntry> arp;
  std::vector<NeighborEntry> ndp;

  bool operator==(const NeighborTables&) const = default;
};

/// The entry as a neighbour when its address is canonical on the interface,
/// directly connected and its hardware address valid, in that order.
std::optional<Neighbor> acceptedNeighbor(const NeighborEntry& entry, const LocalInterface& on,
                                         std::string_view source);

/// The accepted ARP entries ("ARP cache"), then the accepted IPv6 entries
/// ("IPv6 neighbor cache"), confirmed or not.
std::vector<Neighbor> neighbors(const NeighborTables& tables, const LocalInterface& on);

/// The lines of `arp -an -i <id>` output that have the shape of an entry on
/// interface `id`: "? (address) at hardware on id ...".
std::vector<NeighborEntry> arpTableEntries(std::string_view output, std::string_view id);

/// The lines of `ndp -an` output whose interface column is `id` and whose
/// first column looks like an IPv6 address.
std::vector<NeighborEntry> ndpTableEntries(std::string_view output, std::string_view id);

/// Runs a table-printing command; answers its standard output, or empty text.
using CommandRunner =
    std::function<std::string(const std::string& path, const std::vector<std::string>& arguments)>;

/// Both tables read by running "/usr/sbin/arp" and "/usr/sbin/ndp", one after
/// the other, and parsing their output afterwards.
NeighborTables commandNeighborTables(const LocalInterface& on, const CommandRunner& run);

// Supplied by the platform.

/// The entries of both caches for the interface that hold a hardware address.
NeighborTables neighborTables(const LocalInterface& on);

}  // namespace veltrane
