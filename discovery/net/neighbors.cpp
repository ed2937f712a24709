// The neighbour tables' portable core: the checks every entry passes and the
// readers of the BSD table-printing commands' text.
#include "discovery/net/neighbors.h"

#include "discovery/net/neighbors_platform.h"
#include "discovery/net/text.h"

namespace veltrane {
namespace {

constexpr std::string_view kARPSource = "ARP cache";
constexpr std::string_view kNDPSource = "IPv6 neighbor cache";

// The parentheses around the address; what they are is not examined.
std::string withoutFirstAndLast(std::string_view token) {
  auto characters = scalars(token);
  if (characters.size() < 2) return {};
  return fromScalars(std::vector<char32_t>(characters.begin() + 1, characters.end() - 1));
}

}  // namespace

std::optional<Neighbor> acceptedNeighbor(const NeighborEntry& entry, const LocalInterface& on,
                                         std::string_view source) {
  const auto ip = canonicalIP(entry.address, on.id);
  if (!ip) return std::nullopt;
  if (!on.directlyConnected(*ip)) return std::nullopt;
  const auto hardware = hardwareAddress(entry.hardware);
  if (!hardware) return std::nullopt;
  return Neighbor{*ip, *hardware, std::string(source), entry.confirmed};
}

std::vector<Neighbor> neighbors(const NeighborTables& tables, const LocalInterface& on) {
  std::vector<Neighbor> found;
  for (const NeighborEntry& entry : tables.arp) {
    if (auto neighbor = acceptedNeighbor(entry, on, kARPSource)) found.push_back(*neighbor);
  }
  for (const NeighborEntry& entry : tables.ndp) {
    if (auto neighbor = acceptedNeighbor(entry, on, kNDPSource)) found.push_back(*neighbor);
  }
  return found;
}

std::vector<Neighbor> neighborTable(const LocalInterface& on) { return neighbors(neighborTables(on), on); }

std::vector<Neighbor> neighbors(const LocalInterface& on) {
  std::vector<Neighbor> found = neighborTable(on);
  std::erase_if(found, [](const Neighbor& neighbor) { return !neighbor.confirmed; });
  return found;
}

std::vector<NeighborEntry> arpTableEntries(std::string_view output, std::string_view id) {
  std::vector<NeighborEntry> entries;
  for (const std::string& line : splitLines(output)) {
    const auto tokens = splitWhitespace(line);
    if (tokens.size() < 6) continue;
    if (tokens[2] != "at" || tokens[4] != "on") continue;
    if (tokens[5] != id) continue;
    entries.push_back(NeighborEntry{withoutFirstAndLast(tokens[1]), tokens[3]});
  }
  return entries;
}

std::vector<NeighborEntry> ndpTableEntries(std::string_view output, std::string_view id) {
  std::vector<NeighborEntry> entries;
  for (const std::string& line : splitLines(output)) {
    const auto tokens = splitWhitespace(line);
    if (tokens.size() < 4) continue;
    if (tokens[2] != id) continue;
    if (!contains(tokens[0], ":")) continue;
    entries.push_back(NeighborEntry{tokens[0], tokens[1]});
  }
  return entries;
}

NeighborTables commandNeighborTables(const LocalInterface& on, const CommandRunner& run) {
  const std::string arpOutput = run("/usr/sbin/arp", {"-an", "-i", on.id});
  const std::string ndpOutput = run("/usr/sbin/ndp", {"-an"});
  return NeighborTables{arpTableEntries(arpOutput, on.id), ndpTableEntries(ndpOutput, on.id)};
}

}  // namespace veltrane
