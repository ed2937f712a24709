// What devices announce about themselves, and what one probe round learned.
#pragma once

#include <compare>
#include <cstddef>
#include <set>
#include <string>

namespace veltrane {

/// One thing one device announced through one discovery protocol.
struct Advertisement {
  std::string address;
  std::string name;
  std::string host;
  std::string model;
  std::string kind;
  std::string service;
  std::string source;
  std::string software;
  std::string platform = "";  // may be left out when constructing

  // All nine fields, in declaration order.
  bool operator==(const Advertisement&) const = default;
  auto operator<=>(const Advertisement&) const = default;
};

struct AdvertisementHash {
  std::size_t operator()(const Advertisement& ad) const;
};

/// Only records that agree in every field collapse into one.
using AdvertisementSet = std::set<Advertisement>;

/// The outcome of one probe round; default-constructed it is the empty result.
struct DiscoveryResult {
  AdvertisementSet advertisements;
  std::set<std::string> echoReplies;
  bool accessDenied = false;
  /// Every address, IPv4 or IPv6, whose device itself answered the round: the
  /// echo replies, and the answers to the round's nudges (an echo reply, or
  /// the device's own word that nothing listens on the port nudged).
  std::set<std::string> answered;

  bool operator==(const DiscoveryResult&) const = default;
};

}  // namespace veltrane
