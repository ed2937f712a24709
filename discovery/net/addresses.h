// IPv4 and IPv6 networks and the canonical texts of IP and hardware addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace veltrane {

/// One IPv4 address of an interface with its netmask, both in host order.
struct IPv4Network {
  uint32_t address = 0;
  uint32_t mask = 0;

  uint32_t network() const { return address & mask; }
  uint32_t broadcast() const { return address | ~mask; }
  int prefixLength() const;
  /// Network address, "/", prefix length, e.g. 192.168.1.0/24.
  std::string description() const;

  bool contains(uint32_t candidate) const;
  /// The echo sweep's targets: only /24 to /30 in private or link-local
  /// ranges, ascending, without the interface's own address.
  std::vector<uint32_t> probeTargets() const;

  bool operator==(const IPv4Network&) const = default;
};

/// One IPv6 address of an interface with its netmask, bytes in network order.
struct IPv6Network {
  std::vector<uint8_t> address;
  std::vector<uint8_t> mask;

  bool contains(const std::vector<uint8_t>& candidate) const;

  bool operator==(const IPv6Network&) const = default;
};

/// Dotted quad of a host-order value.
std::string ipv4String(uint32_t value);
/// Strict dotted quad to a host-order value.
std::optional<uint32_t> ipv4Value(std::string_view text);
/// The 16 bytes of an IPv6 text without scope suffix.
std::optional<std::vector<uint8_t>> ipv6Bytes(std::string_view text);

/// Text of an IPv4 or IPv6 socket address, without scope suffix.
std::optional<std::string> numericAddress(const sockaddr* address);

/// The one normaliser for IP address text from outside; a "%" suffix must
/// name `on` exactly.
std::optional<std::string> canonicalIP(std::string_view text, std::string_view on);

/// Six upper-case hexadecimal pairs joined by ":", or absent for malformed,
/// group and all-zero addresses.
std::optional<std::string> hardwareAddress(std::string_view text);

/// Private, link-local and unique-local addresses only.
bool isLocalServiceCheckAddress(std::string_view text);

}  // namespace veltrane
