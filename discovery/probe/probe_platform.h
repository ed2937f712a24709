// What the probe round needs from the operating system: interface-scoped
// IPv4 sockets, the uptime clock, sleeping and the system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
/// bound to the network's address and tied to the interface, or an invalid
/// socket when any step fails. The ICMP one is the unprivileged datagram
/// socket, which needs the process's group in the system's ping groups.
Socket scopedSocket(int protocol, const LocalInterface& link, const IPv4Network& network);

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
