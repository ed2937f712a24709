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

std::string ipv4String(uint32_t value) {
  const in_addr address{htonl(value)};
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

std::optional<uint32_t> ipv4Value(std::string_view text) {
  // A dotted quad has at most 15 characters; longer text never parses.
  char copy[INET_ADDRSTRLEN] = {};
  if (text.size() >= sizeof copy) return std::nullopt;
  std::memcpy(copy, text.data(), text.size());
  in_addr address{};
  if (inet_pton(AF_INET, copy, &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::optional<std::vector<uint8_t>> ipv6Bytes(std::string_view text) {
  const std::string copy(text);
  in6_addr address{};
  if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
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
  const auto pieces = splitKeepingEmpty(text, '%');
  std::string address;
  if (pieces.size() == 1) {
    address = pieces[0];
  } else if (pieces.size() == 2 && pieces[1] == on) {
    address = pieces[0];
  } else {
    return std::nullopt;
  }
  if (auto v4 = ipv4Value(address)) return ipv4String(*v4);
  if (auto v6 = ipv6Bytes(address)) return ipv6String(v6->data());
  return std::nullopt;
}

std::optional<std::string> hardwareAddress(std::string_view text) {
  const auto pieces = splitKeepingEmpty(text, ':');
  if (pieces.size() != 6) return std::nullopt;
  uint8_t bytes[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string& piece = pieces[i];
    if (piece.empty() || piece.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    bytes[i] = static_cast<uint8_t>(value);
  }
  if ((bytes[0] & 0x01) != 0) return std::nullopt;
  bool allZero = true;
  for (uint8_t b : bytes) allZero = allZero && b == 0;
  if (allZero) return std::nullopt;
  char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5]);
  return std::string(buffer);
}

bool isLocalServiceCheckAddress(std::string_view text) {
  if (auto v4 = ipv4Value(text)) return isPrivateOrLinkLocal(*v4);
  if (contains(text, ":")) {
    return startsWith(text, "fe80:") || startsWith(text, "fc") || startsWith(text, "fd");
  }
  return false;
}

}  // namespace veltrane
