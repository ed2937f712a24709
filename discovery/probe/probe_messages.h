// What the probe round sends (echo requests, the SSDP search, the
// WS-Discovery Probe) and how it recognises its own echo replies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "discovery/net/addresses.h"

namespace veltrane {

/// The 12-byte ICMP echo request carrying the marker.
std::array<uint8_t, 12> echoRequest(uint32_t marker, uint16_t sequence);

/// Whether a datagram from the ICMP socket, with or without its IPv4 header,
/// is an echo reply to this round from a host of the scanned network.
bool isEchoReply(std::span<const uint8_t> datagram, uint32_t sender, const IPv4Network& network,
                 uint32_t marker);

/// The SSDP search datagram.
std::string_view ssdpSearch();

/// The WS-Discovery Probe datagram for the round's request identifier.
std::string wsProbe(const std::string& requestID);

/// "urn:uuid:" and a lower-case random (version 4) UUID.
std::string makeRequestID();

/// A random (version 4) UUID in its 36-character form, upper case.
std::string randomUUID();

/// A random 32-bit marker from the system's random source.
uint32_t drawMarker();

}  // namespace veltrane
