// Which entries of the Linux neighbour tables are evidence that a device is
// present. Linux only.
#pragma once

#include "discovery/net/netlink_messages_linux.h"

namespace veltrane {

/// How long an entry stays evidence after its device last confirmed it: the
/// kernel's own default stale time (gc_stale_time), after which it drops
/// such entries from a busy table. Linux keeps them for ever in a small one.
inline constexpr double kStaleEvidenceSeconds = 60;

/// Whether the table holds the entry with a link-layer address, in a state
/// that sends to it (not incomplete, failed or none).
bool isHeld(const NeighborRecord& record);

/// An entry the table holds counts when it is static (permanent, or on a
/// link without neighbour discovery), when the kernel holds it confirmed
/// (reachable), and when it is STALE, DELAY or PROBE but its device
/// confirmed it within kStaleEvidenceSeconds. Only the "confirmed" age tells
/// that: our own sending to a stale entry moves it to DELAY and renews its
/// "updated" and "used" ages, whether or not the device is still there.
/// Ages are in clock ticks, `ticksPerSecond` of them a second; an entry
/// without ages counts.
bool isPresenceEvidence(const NeighborRecord& record, double ticksPerSecond);

}  // namespace veltrane
