// The neighbour tables on Linux: the kernel's IPv4 and IPv6 neighbour tables
// of one interface, dumped over rtnetlink; no child processes.
#include "discovery/net/neighbors_linux.h"

#include <linux/neighbour.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>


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

bool isHeld(const NeighborRecord& record) {
  // Incomplete and failed entries carry no link-layer address: no neighbour.
  if (!record.linkLayer) return false;
  return (record.state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE)) != 0;
}

bool isPresenceEvidence(const NeighborRecord& record, double ticksPerSecond) {
  if (!isHeld(record)) return false;
  if ((record.state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)) != 0) return true;
  if (!record.ages) return true;
  return static_cast<double>(record.ages->confirmed) <= kStaleEvidenceSeconds * ticksPerSecond;
}

NeighborTables neighborTables(const LocalInterface& on) {
  NeighborTables tables;
  if (on.index == 0 || !indexNames(on.index, on.id)) return tables;
  auto records = neighborRecords(on.index);
  if (!records) return tables;
  const auto ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (NeighborRecord& record : *records) {
    if (!isHeld(record)) continue;
    const bool confirmed = isPresenceEvidence(record, ticksPerSecond);
    auto& table = record.family == AF_INET ? tables.arp : tables.ndp;
    table.push_back(NeighborEntry{std::move(record.destination), hardwareText(*record.linkLayer), confirmed});
  }
  return tables;
}

}  // namespace veltrane
