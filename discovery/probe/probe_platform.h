// What the probe round needs from the operating system: interface-scoped
// IPv4 sockets, the uptime clock, sleeping and the system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "discovery/net/clock.h"
#include "discovery/net/file_descriptor.h"
#include "discovery/net/interfaces.h"

namespace veltrane {

/// A socket is owned like any other descriptor.
using Socket = FileDescriptor;

inline constexpr int kProtocolICMP = 1;
inline constexpr int kProtocolUDP = 17;

/// A non-blocking IPv4 datagram socket of `protocol` (17 UDP or 1 ICMP),
/// bound to the network's address and sending through the interface, or an
/// invalid socket when any step fails. It hears what arrives for that
/// address on any interface: a second card on the same link may be the one
/// a device's replies reach. The ICMP one is the unprivileged datagram
/// socket, which needs the process's group in the system's ping groups.
Socket scopedSocket(int protocol, const LocalInterface& link, const IPv4Network& network);

/// A socket that nudges devices of one family on the interface, so that the
/// kernel resolves their hardware addresses, and hears the devices answer.
/// For IPv6 it is the unprivileged ICMPv6 echo socket when the ping groups
/// admit the process; otherwise, and always for IPv4, a UDP socket whose
/// datagrams go to the discard port and whose error queue tells which
/// devices said themselves that nothing listens there. It sends through the
/// interface and hears answers on any.
struct NudgeSocket {
  Socket socket;
  bool ipv6 = false;
  /// ICMPv6 echo requests rather than datagrams to the discard port.
  bool echo = false;

  bool valid() const { return socket.valid(); }
};

/// IPv4 nudges from the network's address; invalid when a step fails.
NudgeSocket ipv4NudgeSocket(const LocalInterface& link, const IPv4Network& network);
/// IPv6 nudges; invalid when a step fails.
NudgeSocket ipv6NudgeSocket(const LocalInterface& link);

/// One nudge to the address text, of the socket's family; an echo request
/// carries the marker and the sequence number. The outcome is not reported.
void sendNudge(const NudgeSocket& socket, std::string_view address, uint32_t index, uint32_t marker,
               uint16_t sequence);

/// The address of one device that answered a nudge: an echo reply carrying
/// the marker, or an ICMP destination-unreachable message sent by the very
/// device the nudge went to. Absent when no answer is waiting; reports that
/// fail those tests are read and passed over.
std::optional<std::string> receiveNudgeAnswer(const NudgeSocket& socket, uint32_t marker,
                                              std::span<uint8_t> buffer);

/// A raw ICMP socket that passes echo replies only and is tied to no
/// interface, or an invalid socket when the process may not open one. Opened
/// while the process still holds the right to, and kept.
Socket rawIcmpSocket();

/// One datagram to the host-order IPv4 address, leaving through the interface
/// with `index` from the host-order `source` address; for a socket tied to no
/// interface. The outcome is not reported.
void sendDatagramThrough(const Socket& socket, std::span<const uint8_t> bytes, uint32_t address,
                         uint32_t source, uint32_t index);

/// IP_MULTICAST_IF with the host-order address; false when refused.
bool setMulticastInterface(const Socket& socket, uint32_t address);
/// IP_MULTICAST_TTL; false when refused.
bool setMulticastTimeToLive(const Socket& socket, uint8_t ttl);
/// Asks for a receive buffer of `bytes`; the system caps it at what an
/// unprivileged process may have. False when refused.
bool setReceiveBufferSize(const Socket& socket, int bytes);

/// Senders one socket drops at most; the filter of each is a few instructions.
inline constexpr std::size_t kRefusedSendersPerSocket = 128;

/// Drops the datagrams of `senders` in the kernel, before they reach the
/// socket: they no longer wake its reader, nor take room in the receive
/// buffer that other senders' datagrams need. Only the first
/// kRefusedSendersPerSocket addresses of the socket's family count; the
/// others are passed over. Replaces the socket's earlier list; false when the
/// system refuses, and then they arrive as before.
bool refuseSenders(const Socket& socket, std::span<const std::string> senders);

/// One datagram to the host-order IPv4 address; the outcome is not reported.
void sendDatagram(const Socket& socket, std::span<const uint8_t> bytes, uint32_t address,
                  uint16_t port);
inline void sendDatagram(const Socket& socket, std::string_view bytes, uint32_t address,
                         uint16_t port) {
  sendDatagram(socket,
               std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
               address, port);
}

struct ReceivedDatagram {
  std::size_t length = 0;
  uint32_t sender = 0;  // host order
};

/// Reads one waiting datagram into the buffer (truncated to its size);
/// absent when nothing is waiting, the read failed or it returned 0 bytes.
std::optional<ReceivedDatagram> receiveDatagram(const Socket& socket, std::span<uint8_t> buffer);

/// One line for the user on standard error; standard output is the tool's
/// documents alone.
void tellUser(std::string_view line);

/// Fills the buffer from the system's random source.
void randomBytes(std::span<uint8_t> buffer);

}  // namespace veltrane
