#include "discovery/net/neighbors_linux.h"

#include <linux/neighbour.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

constexpr double kTicks = 100;
constexpr uint32_t kLimit = static_cast<uint32_t>(kStaleEvidenceSeconds * kTicks);

NeighborRecord entry(uint16_t state, std::optional<NeighborAges> ages, bool hardware = true) {
  NeighborRecord record;
  record.family = AF_INET6;
  record.index = 2;
  record.destination = "fe80:0000:0000:0000:0000:0000:0000:0001";
  if (hardware) record.linkLayer = std::vector<uint8_t>{0x3c, 0x22, 0xfb, 0, 0x11, 0x22};
  record.state = state;
  record.ages = ages;
  return record;
}

NeighborAges heard(uint32_t confirmed, uint32_t updated) { return {confirmed, 0, updated}; }

TEST(PresenceEvidence, StaleEntriesCountOnlyWhileTheKernelHeardOfTheirDeviceRecently) {
  struct Case {
    const char* what;
    NeighborRecord record;
    bool expected;
  } cases[] = {
      {"reachable", entry(NUD_REACHABLE, heard(10, 10)), true},
      {"stale, confirmed a moment ago", entry(NUD_STALE, heard(10, 3000)), true},
      {"stale, updated a moment ago", entry(NUD_STALE, heard(900000, 10)), true},
      {"stale, at the limit", entry(NUD_STALE, heard(kLimit, kLimit + 1)), true},
      {"stale, past the limit", entry(NUD_STALE, heard(kLimit + 1, kLimit + 1)), false},
      {"stale for a day", entry(NUD_STALE, heard(8640000, 8640000)), false},
      // The kernel is verifying these now; it fails them soon if the device is gone.
      {"delay, last heard long ago", entry(NUD_DELAY, heard(900000, 10)), true},
      {"probe, last heard long ago", entry(NUD_PROBE, heard(900000, 10)), true},
      // Set by hand, or on a link without neighbour discovery: no ageing.
      {"permanent, old", entry(NUD_PERMANENT, heard(900000, 900000)), true},
      {"no ARP, old", entry(NUD_NOARP, heard(900000, 900000)), true},
      {"stale, no ages sent", entry(NUD_STALE, std::nullopt), true},
      {"incomplete", entry(NUD_INCOMPLETE, heard(0, 0), false), false},
      {"failed", entry(NUD_FAILED, heard(0, 0), false), false},
      {"reachable without a hardware address", entry(NUD_REACHABLE, heard(0, 0), false), false},
      {"no state", entry(NUD_NONE, heard(0, 0)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPresenceEvidence(c.record, kTicks), c.expected) << c.what;
  }
  // The limit is in seconds, whatever the tick.
  EXPECT_TRUE(isPresenceEvidence(entry(NUD_STALE, heard(kLimit * 10, kLimit * 10)), kTicks * 10));
}

}  // namespace
}  // namespace veltrane
