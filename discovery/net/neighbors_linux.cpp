// The neighbour tables on Linux: the kernel's IPv4 and IPv6 neighbour tables
// of one interface, dumped over rtnetlink; no child processes.
#include <net/if.h>
#include <sys/socket.h>

#include "discovery/net/neighbors_platform.h"
#include "discovery/net/netlink_linux.h"

namespace veltrane {
namespace {

// "%02x" pairs joined by ":"; hardwareAddress decides whether that is one.
std::string hardwareText(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (uint8_t byte : bytes) {
    if (!text.empty()) text += ':';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// The index still names this interface, not one created since the inventory.
bool indexNames(uint32_t index, const std::string& id) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(index, name) != nullptr && id == name;
}

}  // namespace

NeighborTables neighborTables(const LocalInterface& on) {
  NeighborTables tables;
  if (on.index == 0 || !indexNames(on.index, on.id)) return tables;
  auto records = neighborRecords(on.index);
  if (!records) return tables;
  for (NeighborRecord& record : *records) {
    // Incomplete and failed entries carry no link-layer address: no neighbour.
    if (!record.linkLayer) continue;
    auto& table = record.family == AF_INET ? tables.arp : tables.ndp;
    table.push_back(NeighborEntry{std::move(record.destination), hardwareText(*record.linkLayer)});
  }
  return tables;
}

}  // namespace veltrane
