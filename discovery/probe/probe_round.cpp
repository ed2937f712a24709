// The probe round's timing, echo sweep, multicast requests and reply collection.
#include "discovery/probe/probe_round.h"

#include <algorithm>
#include <map>
#include <vector>

#include "discovery/probe/bonjour.h"
#include "discovery/probe/probe_messages.h"
#include "discovery/probe/probe_platform.h"
#include "discovery/probe/replies.h"

namespace veltrane {
namespace {

/// The probing part of a round on an IPv4 network; its sockets close when it returns.
void probeNetwork(const LocalInterface& link, const IPv4Network& network, double deadline,
                  AdvertisementSet& advertisements, std::set<std::string>& echoReplies) {
  Socket udp = scopedSocket(kProtocolUDP, link, network);
  const std::vector<uint32_t> targets = network.probeTargets();
  Socket icmp = targets.empty() ? Socket() : scopedSocket(kProtocolICMP, link, network);

  const uint32_t marker = drawMarker();
  const std::string requestID = makeRequestID();

  if (udp.valid() && setMulticastInterface(udp, network.address) &&
      setMulticastTimeToLive(udp, 1)) {
    sendDatagram(udp, ssdpSearch(), kMulticastGroup, kSSDPPort);
    sendDatagram(udp, wsProbe(requestID), kMulticastGroup, kWSDiscoveryPort);
  }

  std::map<std::string, std::size_t> recordsBySender;
  std::size_t next = 0;
  while (systemUptime() < deadline) {
    if (icmp.valid()) {
      const std::size_t end = std::min(next + kEchoRequestsPerPass, targets.size());
      for (std::size_t i = next; i < end; ++i) {
        sendDatagram(icmp, echoRequest(marker, static_cast<uint16_t>(i)), targets[i], 0);
      }
      next = end;

      std::vector<uint8_t> buffer(kReceiveBufferSize, 0);
      for (std::size_t read = 0; read < kDatagramsPerDrain; ++read) {
        const auto datagram = receiveDatagram(icmp, buffer);
        if (!datagram) break;
        if (isEchoReply(std::span(buffer).first(datagram->length), datagram->sender, network,
                        marker)) {
          echoReplies.insert(ipv4String(datagram->sender));
        }
      }
    }

    if (udp.valid()) {
      std::vector<uint8_t> buffer(kReceiveBufferSize, 0);
      for (std::size_t read = 0; read < kDatagramsPerDrain; ++read) {
        const auto datagram = receiveDatagram(udp, buffer);
        if (!datagram) break;
        if (!network.contains(datagram->sender) || datagram->sender == network.address ||
            advertisements.size() >= kMulticastAdvertisementLimit) {
          continue;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()),
                                     datagram->length);
        const std::string sender = ipv4String(datagram->sender);
        std::size_t& kept = recordsBySender[sender];
        if (kept >= kMulticastAdvertisementsPerSender) continue;
        auto advertisement = ssdpAdvertisement(bytes, sender);
        if (!advertisement) advertisement = wsAdvertisement(bytes, sender, requestID);
        if (advertisement && advertisements.insert(std::move(*advertisement)).second) ++kept;
      }
    }

    // The last pause stops at the deadline, so the round ends on time.
    sleepForTimeInterval(std::min(kPassPause, deadline - systemUptime()));
  }
}

}  // namespace

DiscoveryResult discover(const LocalInterface& link, bool probe) {
  BonjourDiscovery browser(link);
  browser.start();

  AdvertisementSet advertisements;
  std::set<std::string> echoReplies;
  const double t0 = systemUptime();

  const double deadline = t0 + (probe ? kProbingWindow : kQuietWindow);
  if (probe && !link.ipv4.empty()) {
    probeNetwork(link, link.ipv4.front(), deadline, advertisements, echoReplies);
  } else {
    sleepForTimeInterval(deadline - systemUptime());
  }

  BonjourDiscovery::Found found = browser.finish();
  advertisements.merge(found.advertisements);
  return DiscoveryResult{std::move(advertisements), std::move(echoReplies), found.denied};
}

}  // namespace veltrane
