// Address arithmetic and canonical address texts.
#include "discovery/net/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "discovery/net/text.h"

namespace veltrane {
namespace {

constexpr uint32_t quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

struct Range {
  uint32_t network;
  uint32_t mask;
};

// 10/8, 172.16/12, 192.168/16, 169.254/16, in the order they are tested.
constexpr Range kPrivateRanges[] = {
    {quad(10, 0, 0, 0), quad(255, 0, 0, 0)},
    {quad(172, 16, 0, 0), quad(255, 240, 0, 0)},
    {quad(192, 168, 0, 0), quad(255, 255, 0, 0)},
    {quad(169, 254, 0, 0), quad(255, 255, 0, 0)},
};

bool isPrivateOrLinkLocal(uint32_t address) {
  for (const Range& range : kPrivateRanges) {
    if ((address & range.mask) == range.network) return true;
  }
  return false;
}

std::optional<std::string> ipv6String(const void* bytes) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, bytes, buffer, sizeof buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

int IPv4Network::prefixLength() const { return std::popcount(mask); }

std::string IPv4Network::description() const {
  return ipv4String(network()) + "/" + std::to_string(prefixLength());
}

bool IPv4Network::contains(uint32_t candidate) const {
  if ((candidate & mask) != (address & mask)) return false;
  if (mask == quad(255, 255, 255, 254) || mask == quad(255, 255, 255, 255)) return true;
  const bool isNetwork = candidate == (candidate & mask);
  const bool isBroadcast = (candidate | mask) == 0xFFFFFFFFu;
  return !isNetwork && !isBroadcast;
}

std::vector<uint32_t> IPv4Network::probeTargets() const {
  if (mask < quad(255, 255, 255, 0) || mask > quad(255, 255, 255, 252)) return {};
  if (!isPrivateOrLinkLocal(address)) return {};
  std::vector<uint32_t> targets;
  for (uint32_t candidate = network() + 1; candidate < broadcast(); ++candidate) {
    if (candidate != address) targets.push_back(candidate);
  }
  return targets;
}

bool IPv6Network::contains(const std::vector<uint8_t>& candidate) const {
  if (address.empty()) return true;
  const std::size_t n = std::min({candidate.size(), address.size(), mask.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (((address[i] ^ candidate[i]) & mask[i]) != 0) return false;
  }
  return true;
}

// Written by hand, the same text as inet_ntop's: its printf showed in the
// neighbour tables' benchmark.
std::string ipv4String(uint32_t value) {
  char buffer[INET_ADDRSTRLEN];
  char* end = buffer;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (value >> shift) & 0xFF;
    if (byte >= 100) *end++ = static_cast<char>('0' + byte / 100);
    if (byte >= 10) *end++ = static_cast<char>('0' + byte / 10 % 10);
    *end++ = static_cast<char>('0' + byte % 10);
    if (shift > 0) *end++ = '.';
  }
  return std::string(buffer, end);
}

std::optional<uint32_t> ipv4Value(std::string_view text) {
  // A dotted quad has at most 15 characters; longer text never parses. A NUL
  // would end the copy early and hide whatever follows it.
  char copy[INET_ADDRSTRLEN] = {};
  if (text.size() >= sizeof copy || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(copy, text.data(), text.size());
  in_addr address{};
  if (inet_pton(AF_INET, copy, &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::optional<std::vector<uint8_t>> ipv6Bytes(std::string_view text) {
  // IPv6 text has at most 45 characters; longer text never parses.
  char copy[INET6_ADDRSTRLEN] = {};
  if (text.size() >= sizeof copy || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(copy, text.data(), text.size());
  in6_addr address{};
  if (inet_pton(AF_INET6, copy, &address) != 1) return std::nullopt;
  return std::vector<uint8_t>(address.s6_addr, address.s6_addr + 16);
}

std::optional<std::string> numericAddress(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  switch (address->sa_family) {
    case AF_INET: {
      sockaddr_in v4;
      std::memcpy(&v4, address, sizeof v4);
      return ipv4String(ntohl(v4.sin_addr.s_addr));
    }
    case AF_INET6: {
      sockaddr_in6 v6;
      std::memcpy(&v6, address, sizeof v6);
      return ipv6String(&v6.sin6_addr);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> canonicalIP(std::string_view text, std::string_view on) {
  // No "%", or exactly one followed by the interface's own name.
  std::string_view address = text;
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view scope = text.substr(percent + 1);
    if (scope.find('%') != std::string_view::npos || scope != on) return std::nullopt;
    address = text.substr(0, percent);
  }
  if (auto v4 = ipv4Value(address)) return ipv4String(*v4);
  if (auto v6 = ipv6Bytes(address)) return ipv6String(v6->data());
  return std::nullopt;
}

std::optional<std::string> hardwareAddress(std::string_view text) {
  // Exactly six pieces between ":"s, read in place.
  uint8_t bytes[6];
  std::size_t start = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    if ((i < 5) == (end == text.size())) return std::nullopt;
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      const int digit = hexDigitValue(c);
      if (digit < 0) return std::nullopt;
      value = (value << 4) | static_cast<unsigned>(digit);
    }
    bytes[i] = static_cast<uint8_t>(value);
  }
  if ((bytes[0] & 0x01) != 0) return std::nullopt;
  bool allZero = true;
  for (uint8_t b : bytes) allZero = allZero && b == 0;
  if (allZero) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buffer[17];
  for (std::size_t i = 0; i < 6; ++i) {
    buffer[3 * i] = kDigits[bytes[i] >> 4];
    buffer[3 * i + 1] = kDigits[bytes[i] & 0x0F];
    if (i < 5) buffer[3 * i + 2] = ':';
  }
  return std::string(buffer, sizeof buffer);
}

bool isLocalServiceCheckAddress(std::string_view text) {
  if (auto v4 = ipv4Value(text)) return isPrivateOrLinkLocal(*v4);
  if (contains(text, ":")) {
    return startsWith(text, "fe80:") || startsWith(text, "fc") || startsWith(text, "fd");
  }
  return false;
}

}  // namespace veltrane
