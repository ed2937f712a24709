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

// Only the device's own confirmation counts: sending to a stale entry (our
// sweep, a nudge) moves it to DELAY and renews its "updated" age whether or
// not the device is still there.
TEST(PresenceEvidence, CountsWhatTheDeviceConfirmedWithinTheLimit) {
  struct Case {
    const char* what;
    NeighborRecord record;
    bool held;
    bool evidence;
  } cases[] = {
      {"reachable", entry(NUD_REACHABLE, heard(10, 10)), true, true},
      {"stale, confirmed a moment ago", entry(NUD_STALE, heard(10, 3000)), true, true},
      {"stale, updated a moment ago, confirmed long ago", entry(NUD_STALE, heard(900000, 10)), true, false},
      {"stale, confirmed at the limit", entry(NUD_STALE, heard(kLimit, kLimit + 1)), true, true},
      {"stale, confirmed past the limit", entry(NUD_STALE, heard(kLimit + 1, 10)), true, false},
      {"stale for a day", entry(NUD_STALE, heard(8640000, 8640000)), true, false},
      {"delay, last confirmed long ago, updated a moment ago", entry(NUD_DELAY, heard(900000, 10)), true, false},
      {"delay, confirmed a moment ago", entry(NUD_DELAY, heard(10, 10)), true, true},
      {"probe, last confirmed long ago", entry(NUD_PROBE, heard(kLimit + 1, 0)), true, false},
      {"probe, confirmed within the limit", entry(NUD_PROBE, heard(kLimit, 0)), true, true},
      // Set by hand, or on a link without neighbour discovery: no ageing.
      {"permanent, old", entry(NUD_PERMANENT, heard(900000, 900000)), true, true},
      {"no ARP, old", entry(NUD_NOARP, heard(900000, 900000)), true, true},
      {"stale, no ages sent", entry(NUD_STALE, std::nullopt), true, true},
      {"delay, no ages sent", entry(NUD_DELAY, std::nullopt), true, true},
      {"incomplete", entry(NUD_INCOMPLETE, heard(0, 0), false), false, false},
      {"failed", entry(NUD_FAILED, heard(0, 0), false), false, false},
      {"reachable without a hardware address", entry(NUD_REACHABLE, heard(0, 0), false), false, false},
      {"no state", entry(NUD_NONE, heard(0, 0)), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isHeld(c.record), c.held) << c.what;
    EXPECT_EQ(isPresenceEvidence(c.record, kTicks), c.evidence) << c.what;
  }
  // The limit is in seconds, whatever the tick.
  EXPECT_TRUE(isPresenceEvidence(entry(NUD_STALE, heard(kLimit * 10, 0)), kTicks * 10));
}

}  // namespace
}  // namespace veltrane
