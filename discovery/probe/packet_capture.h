// Test support: what this network namespace sends out of one interface during a round.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "discovery/probe/probe_round.h"

namespace veltrane {

/// The round's own traffic among the captured packets.
struct SentPackets {
  std::vector<std::pair<uint32_t, uint16_t>> echoRequests;  // target, sequence
  std::vector<std::string> ssdp;                             // payloads to the group's port 1900
  std::vector<std::string> ws;                               // payloads to the group's port 3702
  std::vector<int> multicastTTLs;                            // of those two kinds, in order
  std::vector<std::string> mdns;                             // payloads to 224.0.0.251 port 5353
  std::vector<uint32_t> discardDatagrams;                    // targets of UDP to port 9
};

/// Records outgoing IPv4 packets from `start` until `finish`. Must run inside
/// a test's own namespace; it only listens.
class PacketCapture {
 public:
  explicit PacketCapture(const std::string& interfaceName) {
    // Only ETH_P_ALL taps see outgoing packets.
    socket_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    const int size = 8 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll on{};
    on.sll_family = AF_PACKET;
    on.sll_protocol = htons(ETH_P_ALL);
    on.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
    bind(socket_, reinterpret_cast<sockaddr*>(&on), sizeof on);
  }
  ~PacketCapture() {
    if (socket_ >= 0) ::close(socket_);
  }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool valid() const { return socket_ >= 0; }

  /// Everything captured so far.
  SentPackets finish() {
    SentPackets sent;
    std::vector<uint8_t> packet(65536);
    while (true) {
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(socket_, packet.data(), packet.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) break;
      const auto size = static_cast<std::size_t>(n);
      if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) ||
          size < 20) {
        continue;
      }
      const std::size_t h = std::size_t{packet[0] & 0x0Fu} * 4;
      if (size < h + 8) continue;
      const uint8_t protocol = packet[9];
      const uint32_t target = uint32_t{packet[16]} << 24 | uint32_t{packet[17]} << 16 |
                              uint32_t{packet[18]} << 8 | packet[19];
      if (protocol == 1 && packet[h] == 8) {
        sent.echoRequests.emplace_back(target,
                                       static_cast<uint16_t>(packet[h + 6] << 8 | packet[h + 7]));
      } else if (protocol == 17 && target == 0xE00000FB) {  // 224.0.0.251
        const uint16_t port = static_cast<uint16_t>(packet[h + 2] << 8 | packet[h + 3]);
        if (port == 5353) {
          sent.mdns.emplace_back(reinterpret_cast<const char*>(packet.data()) + h + 8, size - h - 8);
        }
      } else if (protocol == 17 && target == kMulticastGroup) {
        const uint16_t port = static_cast<uint16_t>(packet[h + 2] << 8 | packet[h + 3]);
        const std::string payload(reinterpret_cast<const char*>(packet.data()) + h + 8,
                                  size - h - 8);
        if (port == kSSDPPort) sent.ssdp.push_back(payload);
        if (port == kWSDiscoveryPort) sent.ws.push_back(payload);
        if (port == kSSDPPort || port == kWSDiscoveryPort) sent.multicastTTLs.push_back(packet[8]);
      } else if (protocol == 17 && (packet[h + 2] << 8 | packet[h + 3]) == kDiscardPort) {
        sent.discardDatagrams.push_back(target);
      }
    }
    return sent;
  }

 private:
  int socket_ = -1;
};

}  // namespace veltrane
