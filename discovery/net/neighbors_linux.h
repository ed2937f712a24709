// Which entries of the Linux neighbour tables are evidence that a device is
// present. Linux only.
#pragma once

#include "discovery/net/netlink_messages_linux.h"

namespace veltrane {

/// How long a STALE entry stays evidence after the kernel last heard of its
/// device: the kernel's own default stale time (gc_stale_time), after which
/// it drops such entries from a busy table. Linux keeps them for ever in a
/// small one, and nothing refreshes an IPv6 entry the tool never sends to.
inline constexpr double kStaleEvidenceSeconds = 60;

/// An entry with a link-layer address counts when it is static (permanent, or
/// on a link without neighbour discovery), when the kernel holds it confirmed
/// or is verifying it now (reachable, delay, probe), and when it is STALE but
/// was confirmed or updated within kStaleEvidenceSeconds. Ages are in clock
/// ticks, `ticksPerSecond` of them a second; a STALE entry without ages counts.
bool isPresenceEvidence(const NeighborRecord& record, double ticksPerSecond);

}  // namespace veltrane
