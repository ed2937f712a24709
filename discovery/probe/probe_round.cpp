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

constexpr std::string_view kNudgeNotice =
    "No ICMP socket is available: the sweep sends UDP datagrams to the discard port instead.";

// The echo sweep's socket: this round's datagram socket, else the kept raw
// one, which is tied to no interface and names it in every request.
class EchoSender {
 public:
  /// No socket at all when there is nothing to sweep.
  EchoSender(const LocalInterface& link, const IPv4Network& network, bool sweep, const Socket& raw)
      : datagram_(sweep ? scopedSocket(kProtocolICMP, link, network) : Socket()),
        socket_(!sweep ? nullptr : datagram_.valid() ? &datagram_ : raw.valid() ? &raw : nullptr),
        source_(network.address),
        index_(link.index) {}
  EchoSender(const EchoSender&) = delete;
  EchoSender& operator=(const EchoSender&) = delete;

  bool valid() const { return socket_ != nullptr; }
  const Socket& socket() const { return *socket_; }

  void send(std::span<const uint8_t> request, uint32_t target) const {
    if (datagram_.valid()) {
      sendDatagram(datagram_, request, target, 0);
    } else {
      sendDatagramThrough(*socket_, request, target, source_, index_);
    }
  }

 private:
  Socket datagram_;
  const Socket* socket_;
  uint32_t source_;
  uint32_t index_;
};

// Replies the kept raw socket took in since the last round.
void discardWaiting(const Socket& socket) {
  std::vector<uint8_t> buffer(kReceiveBufferSize, 0);
  for (std::size_t read = 0; read < kDatagramsPerDrain * 8; ++read) {
    if (!receiveDatagram(socket, buffer)) break;
  }
}

/// The probing part of a round on an IPv4 network; its sockets close when it returns.
void probeNetwork(const LocalInterface& link, const IPv4Network& network, double deadline,
                  KeptSockets& kept, AdvertisementSet& advertisements,
                  std::set<std::string>& echoReplies) {
  Socket udp = scopedSocket(kProtocolUDP, link, network);
  const std::vector<uint32_t> targets = network.probeTargets();
  const EchoSender icmp(link, network, !targets.empty(), kept.rawIcmp);
  if (icmp.valid() && &icmp.socket() == &kept.rawIcmp) discardWaiting(kept.rawIcmp);
  const bool nudge = !targets.empty() && !icmp.valid() && udp.valid();
  if (nudge && !kept.nudgeTold) {
    tellUser(kNudgeNotice);
    kept.nudgeTold = true;
  }

  const uint32_t marker = drawMarker();
  const std::string requestID = makeRequestID();

  // The default buffer holds some 15 datagrams of 8 KB: one hostile sender
  // fills it between two passes, and the kernel then drops the real
  // devices' replies. Room for a round's worth; where the system allows
  // less, it gives what it allows.
  if (udp.valid()) (void)setReceiveBufferSize(udp, kUDPReceiveBufferBytes);
  if (udp.valid() && setMulticastInterface(udp, network.address) &&
      setMulticastTimeToLive(udp, 1)) {
    sendDatagram(udp, ssdpSearch(), kMulticastGroup, kSSDPPort);
    sendDatagram(udp, wsProbe(requestID), kMulticastGroup, kWSDiscoveryPort);
  }

  std::map<std::string, std::size_t> recordsBySender;
  std::size_t next = 0;
  while (systemUptime() < deadline) {
    if (nudge) {
      const std::size_t end = std::min(next + kEchoRequestsPerPass, targets.size());
      for (std::size_t i = next; i < end; ++i) {
        sendDatagram(udp, std::span<const uint8_t>(), targets[i], kDiscardPort);
      }
      next = end;
    }

    if (icmp.valid()) {
      const std::size_t end = std::min(next + kEchoRequestsPerPass, targets.size());
      for (std::size_t i = next; i < end; ++i) {
        icmp.send(echoRequest(marker, static_cast<uint16_t>(i)), targets[i]);
      }
      next = end;

      std::vector<uint8_t> buffer(kReceiveBufferSize, 0);
      for (std::size_t read = 0; read < kDatagramsPerDrain; ++read) {
        const auto datagram = receiveDatagram(icmp.socket(), buffer);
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
  KeptSockets nothing;
  return discover(link, probe, nothing);
}

DiscoveryResult discover(const LocalInterface& link, bool probe, KeptSockets& kept) {
  // The window opens before the DNS-SD client is chosen: a responder that
  // hangs costs browsing time, never the round's end.
  const double t0 = systemUptime();
  BonjourDiscovery browser(link);
  browser.start();

  AdvertisementSet advertisements;
  std::set<std::string> echoReplies;

  const double deadline = t0 + (probe ? kProbingWindow : kQuietWindow);
  if (probe && !link.ipv4.empty()) {
    probeNetwork(link, link.ipv4.front(), deadline, kept, advertisements, echoReplies);
  } else {
    sleepForTimeInterval(deadline - systemUptime());
  }

  BonjourDiscovery::Found found = browser.finish();
  advertisements.merge(found.advertisements);
  return DiscoveryResult{std::move(advertisements), std::move(echoReplies), found.denied};
}

}  // namespace veltrane
