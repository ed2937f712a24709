// The probe round: DNS-SD browsing for a fixed window and, when probing, an
// ICMP echo sweep of the IPv4 subnet, one SSDP search and one WS-Discovery Probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "discovery/net/interfaces.h"
#include "discovery/probe/advertisement.h"
#include "discovery/probe/probe_platform.h"

namespace veltrane {

inline constexpr double kProbingWindow = 2.5;
inline constexpr double kQuietWindow = 1.5;
inline constexpr std::size_t kEchoRequestsPerPass = 16;
inline constexpr std::size_t kDatagramsPerDrain = 128;
inline constexpr std::size_t kReceiveBufferSize = 8192;
/// SO_RCVBUF asked for the round's SSDP and WS-Discovery socket.
inline constexpr int kUDPReceiveBufferBytes = 1 << 20;
inline constexpr double kPassPause = 0.03;
inline constexpr std::size_t kMulticastAdvertisementLimit = 192;
/// One sender's share of those 192: a real device makes a handful of distinct
/// records, and one host answering with endless distinct ones must not crowd
/// every other device out of the round.
inline constexpr std::size_t kMulticastAdvertisementsPerSender = 16;
/// Bytes of SSDP and WS-Discovery replies read from one sender in a round
/// (SenderBytes): a device answers one search and one probe in a few
/// kilobytes. Past its share a sender's replies are refused unread, and then
/// dropped before they reach the round's socket.
inline constexpr std::size_t kMulticastBytesPerSender = 128 * 1024;
/// SSDP and WS-Discovery records held while the window lasts, before the
/// ceiling is filled from the senders present at its end: every sender of a
/// /24 with its whole share.
inline constexpr std::size_t kMulticastPoolLimit = 4096;
inline constexpr uint32_t kMulticastGroup = 0xEFFFFFFA;  // 239.255.255.250
inline constexpr uint16_t kSSDPPort = 1900;
inline constexpr uint16_t kWSDiscoveryPort = 3702;
inline constexpr uint16_t kDiscardPort = 9;

/// What the rounds of one process share: a raw ICMP socket opened before the
/// process gave up its privileges, when it had the right to one.
struct KeptSockets {
  Socket rawIcmp;
  /// The user was told once that the sweep falls back to datagrams.
  bool nudgeTold = false;
};

/// Runs one round on the interface, blocking for its whole window. The sweep
/// uses the unprivileged ICMP datagram socket, else the kept raw one; with
/// neither, one UDP datagram to the discard port of each target, paced the
/// same, still makes the kernel resolve every present host's hardware address.
///
/// Every address on the link that the round learns and nobody vouches for
/// (the IPv6 `routers`, the addresses hosts announce, the responders and
/// senders it hears, and in a probing round the table's entries that no
/// device confirmed lately) gets one nudge, unless the sweep reaches it: at
/// most kNudgeLimit a round, paced like the sweep. A device is present when
/// the kernel's table holds its address confirmed, or when it answered the
/// round; only records at addresses present at the end of the round are
/// returned, and the SSDP and WS-Discovery ceiling is filled from them.
DiscoveryResult discover(const LocalInterface& link, bool probe, KeptSockets& kept,
                         const std::set<std::string>& routers = {});
/// A round of a process that kept nothing.
DiscoveryResult discover(const LocalInterface& link, bool probe);

}  // namespace veltrane
