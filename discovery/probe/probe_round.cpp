// The probe round's timing, echo sweep, multicast requests, nudges and reply
// collection, and who is present when it ends.
#include "discovery/probe/probe_round.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "discovery/net/neighbors.h"
#include "discovery/probe/bonjour.h"
#include "discovery/probe/presence.h"
#include "discovery/probe/probe_messages.h"
#include "discovery/probe/probe_platform.h"
#include "discovery/probe/replies.h"
#include "discovery/probe/sender_bytes.h"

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

/// The round's nudges: planned addresses go out a few each pass, through a
/// socket of their family opened when the first one is due, and the devices
/// that answer are reported.
class Nudger {
 public:
  Nudger(const LocalInterface& link, uint32_t marker) : link_(link), marker_(marker) {}

  void plan(const std::string& address) { plan_.add(address); }

  /// A sweep datagram to the discard port of a target; not one of the planned nudges.
  void sweep(uint32_t target) {
    if (const NudgeSocket* socket = socketFor(false)) {
      sendNudge(*socket, ipv4String(target), link_.index, marker_, 0);
    }
  }
  bool canSweep() { return socketFor(false) != nullptr; }

  void sendPass() {
    for (const std::string& address : plan_.next(kEchoRequestsPerPass)) {
      if (const NudgeSocket* socket = socketFor(address.find(':') != std::string::npos)) {
        sendNudge(*socket, address, link_.index, marker_, sequence_++);
      }
    }
  }

  /// Hands every waiting answer's address to `answered`.
  template <class Answered>
  void drain(Answered answered) {
    for (const NudgeSocket* socket : {&ipv4_, &ipv6_}) {
      for (std::size_t read = 0; socket->valid() && read < kDatagramsPerDrain; ++read) {
        auto address = receiveNudgeAnswer(*socket, marker_, buffer_);
        if (!address) break;
        answered(*address);
      }
    }
  }

 private:
  const NudgeSocket* socketFor(bool ipv6) {
    NudgeSocket& socket = ipv6 ? ipv6_ : ipv4_;
    bool& tried = ipv6 ? triedIPv6_ : triedIPv4_;
    if (!tried) {
      tried = true;
      if (ipv6) {
        if (!link_.ipv6.empty()) socket = ipv6NudgeSocket(link_);
      } else if (!link_.ipv4.empty()) {
        socket = ipv4NudgeSocket(link_, link_.ipv4.front());
      }
    }
    return socket.valid() ? &socket : nullptr;
  }

  const LocalInterface& link_;
  uint32_t marker_;
  NudgePlan plan_;
  NudgeSocket ipv4_;
  NudgeSocket ipv6_;
  bool triedIPv4_ = false;
  bool triedIPv6_ = false;
  uint16_t sequence_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReceiveBufferSize, 0);
};

/// What a round knows of the link while it runs: who is present, and the
/// answers it heard.
struct RoundPresence {
  const LocalInterface& link;
  PresenceBoard& board;
  std::set<std::string> answered;

  void answer(const std::string& address) {
    if (!link.directlyConnected(address)) return;
    answered.insert(address);
    board.markPresent(address);
  }
};

/// The probing part of a round on an IPv4 network: the sweep, the two
/// multicast requests and their replies. Its sockets close with it.
class Probing {
 public:
  Probing(const LocalInterface& link, const IPv4Network& network, KeptSockets& kept, Nudger& nudger,
          uint32_t marker, const PresenceBoard& board)
      : network_(network),
        udp_(scopedSocket(kProtocolUDP, link, network)),
        targets_(network.probeTargets()),
        icmp_(link, network, !targets_.empty(), kept.rawIcmp),
        marker_(marker),
        requestID_(makeRequestID()),
        records_(kMulticastAdvertisementsPerSender, kMulticastPoolLimit,
                 [&board](std::string_view sender) { return board.present(sender); }) {
    if (icmp_.valid() && &icmp_.socket() == &kept.rawIcmp) discardWaiting(kept.rawIcmp);
    nudgeSweep_ = !targets_.empty() && !icmp_.valid() && nudger.canSweep();
    if (nudgeSweep_ && !kept.nudgeTold) {
      tellUser(kNudgeNotice);
      kept.nudgeTold = true;
    }
    // The default buffer holds some 15 datagrams of 8 KB: one hostile sender
    // fills it between two passes, and the kernel then drops the real
    // devices' replies. Room for a round's worth; where the system allows
    // less, it gives what it allows.
    if (udp_.valid()) (void)setReceiveBufferSize(udp_, kUDPReceiveBufferBytes);
    if (udp_.valid() && setMulticastInterface(udp_, network.address) && setMulticastTimeToLive(udp_, 1)) {
      sendDatagram(udp_, ssdpSearch(), kMulticastGroup, kSSDPPort);
      sendDatagram(udp_, wsProbe(requestID_), kMulticastGroup, kWSDiscoveryPort);
    }
  }

  /// Whether the sweep reaches this address of the link.
  bool sweeps(const std::string& address) const {
    const auto value = ipv4Value(address);
    return value && !targets_.empty() && (icmp_.valid() || nudgeSweep_) && network_.contains(*value);
  }
  /// Whether the sweep itself is made of datagrams to the discard port.
  bool nudges(const std::string& address) const { return nudgeSweep_ && sweeps(address); }

  /// One pass: the next targets, then every reply waiting. Senders of
  /// records go to `heard`.
  template <class Answered, class Heard>
  void pass(Nudger& nudger, std::set<std::string>& echoReplies, Answered answered, Heard heard) {
    const std::size_t end = std::min(next_ + kEchoRequestsPerPass, targets_.size());
    for (std::size_t i = next_; i < end; ++i) {
      if (nudgeSweep_) {
        nudger.sweep(targets_[i]);
      } else if (icmp_.valid()) {
        icmp_.send(echoRequest(marker_, static_cast<uint16_t>(i)), targets_[i]);
      }
    }
    next_ = end;

    if (icmp_.valid()) {
      for (std::size_t read = 0; read < kDatagramsPerDrain; ++read) {
        const auto datagram = receiveDatagram(icmp_.socket(), buffer_);
        if (!datagram) break;
        if (isEchoReply(std::span(buffer_).first(datagram->length), datagram->sender, network_, marker_)) {
          const std::string sender = ipv4String(datagram->sender);
          echoReplies.insert(sender);
          answered(sender);
        }
      }
    }

    if (!udp_.valid()) return;
    for (std::size_t read = 0; read < kDatagramsPerDrain; ++read) {
      const auto datagram = receiveDatagram(udp_, buffer_);
      if (!datagram) break;
      if (!network_.contains(datagram->sender) || datagram->sender == network_.address) continue;
      const std::string sender = ipv4String(datagram->sender);
      if (!records_.wants(sender) || !bytesRead_.read(sender, datagram->length)) continue;
      heard(sender);
      const std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()), datagram->length);
      auto advertisement = ssdpAdvertisement(bytes, sender);
      if (!advertisement) advertisement = wsAdvertisement(bytes, sender, requestID_);
      if (advertisement) records_.add(std::move(*advertisement));
    }
    if (bytesRead_.spent().size() > refused_) {
      refused_ = bytesRead_.spent().size();
      (void)refuseSenders(udp_, bytesRead_.spent());
    }
  }

  const MulticastPool& records() const { return records_; }

 private:
  const IPv4Network& network_;
  Socket udp_;
  std::vector<uint32_t> targets_;
  EchoSender icmp_;
  bool nudgeSweep_ = false;
  uint32_t marker_;
  std::string requestID_;
  MulticastPool records_;
  SenderBytes bytesRead_{kMulticastBytesPerSender, kCountedSenders};
  /// How many of the senders that used their share the socket drops.
  std::size_t refused_ = 0;
  std::size_t next_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReceiveBufferSize, 0);
};

}  // namespace

DiscoveryResult discover(const LocalInterface& link, bool probe) {
  KeptSockets nothing;
  return discover(link, probe, nothing);
}

DiscoveryResult discover(const LocalInterface& link, bool probe, KeptSockets& kept,
                         const std::set<std::string>& routers) {
  // The window opens before the DNS-SD client is chosen: a responder that
  // hangs costs browsing time, never the round's end.
  const double t0 = systemUptime();
  auto board = std::make_shared<PresenceBoard>();
  BonjourDiscovery browser(link);
  browser.watchPresence(board);
  browser.start();

  RoundPresence presence{link, *board, {}};
  std::set<std::string> echoReplies;

  const double deadline = t0 + (probe ? kProbingWindow : kQuietWindow);

  // Who the link already vouches for: our own addresses, and the devices
  // that confirmed theirs to the kernel lately. The others the table holds
  // are verified by the sweep's nudges.
  for (const std::string& own : link.addresses) board->markPresent(own);
  std::vector<std::string> unconfirmed;
  for (const Neighbor& neighbor : neighborTable(link)) {
    if (neighbor.confirmed) {
      board->markPresent(neighbor.ip);
    } else {
      unconfirmed.push_back(neighbor.ip);
    }
  }

  const uint32_t marker = drawMarker();
  Nudger nudger(link, marker);
  std::optional<Probing> probing;
  if (probe && !link.ipv4.empty()) probing.emplace(link, link.ipv4.front(), kept, nudger, marker, *board);

  // An address on the link that the round learns and nobody vouches for yet
  // gets a nudge, unless the sweep reaches it anyway: the kernel then
  // resolves its hardware address, and the device may answer.
  auto learn = [&](const std::string& address) {
    if (!link.directlyConnected(address) || board->present(address)) return;
    if (probing && probing->sweeps(address)) return;
    nudger.plan(address);
  };
  for (const std::string& router : routers) learn(router);
  // A table entry nobody confirmed lately: its device may ignore echo
  // requests and still say that nothing listens on the discard port.
  if (probing) {
    for (const std::string& address : unconfirmed) {
      if (!probing->nudges(address)) nudger.plan(address);
    }
  }

  auto answered = [&](const std::string& address) { presence.answer(address); };
  uint64_t seen = board->version();
  while (systemUptime() < deadline) {
    if (probing) probing->pass(nudger, echoReplies, answered, learn);
    for (const std::string& address : board->takeLearnt()) learn(address);
    nudger.sendPass();
    nudger.drain(answered);
    if (board->version() != seen) {
      seen = board->version();
      browser.presenceChanged();
    }
    browser.fallBackIfBehind();
    // The last pause stops at the deadline, so the round ends on time.
    sleepForTimeInterval(std::min(kPassPause, deadline - systemUptime()));
  }

  BonjourDiscovery::Found found = browser.finish();
  nudger.drain(answered);
  // Presence at the end: every answer, and the devices the kernel resolved
  // during the round, which confirmed their addresses themselves.
  for (const Neighbor& neighbor : neighbors(link)) board->markPresent(neighbor.ip);
  auto presentAtEnd = [&](std::string_view address) { return board->present(address); };

  AdvertisementSet advertisements;
  if (probing) advertisements = probing->records().kept(kMulticastAdvertisementLimit, presentAtEnd);
  probing.reset();
  for (const Advertisement& ad : found.advertisements) {
    if (presentAtEnd(ad.address)) advertisements.insert(ad);
  }
  return DiscoveryResult{std::move(advertisements), std::move(echoReplies), found.denied,
                         std::move(presence.answered)};
}

}  // namespace veltrane
