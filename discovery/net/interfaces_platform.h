// What the interface inventory needs from the operating system, in a neutral
// form, and the portable steps that turn it into the inventory. Each system
// implements the "supplied by the platform" functions in interfaces_<os>.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/net/interfaces.h"

namespace veltrane {

enum class AddressFamily { ipv4, ipv6, link, other };

/// A socket address reduced to its family and its bytes: 4 or 16 for IP, the
/// link-layer address for a link-layer record, none for another family.
struct RecordAddress {
  AddressFamily family = AddressFamily::other;
  std::vector<uint8_t> bytes;

  bool operator==(const RecordAddress&) const = default;
};

/// One entry of the system's interface-address list, in delivery order.
struct InterfaceAddressRecord {
  std::string name;
  unsigned flags = 0;
  std::optional<RecordAddress> address;
  std::optional<RecordAddress> netmask;

  bool operator==(const InterfaceAddressRecord&) const = default;
};

/// The walk over the interface-address list: the flags test, the display
/// name, the index and the per-family records, then the usable interfaces
/// ascending by id. `indexOf` answers 0 for an unknown name.
std::vector<LocalInterface> inventory(
    const std::vector<InterfaceAddressRecord>& records,
    const std::map<std::string, std::string>& displayNames,
    const std::function<uint32_t(const std::string&)>& indexOf);

/// The system's answer for one address family: its primary interface and
/// that interface's router, each possibly missing.
struct GlobalState {
  std::optional<std::string> primaryInterface;
  std::optional<std::string> router;

  bool operator==(const GlobalState&) const = default;
};

/// `globalState` is asked for "IPv4", then "IPv6"; absent contributes nothing.
PrimaryInterfaces primaryInterfaces(
    const std::function<std::optional<GlobalState>(std::string_view family)>& globalState);

/// The model text: the bytes up to the first NUL, as UTF-8 with replacement,
/// cleaned like displayText.
std::string cleanedModel(std::string_view bytes);

// Supplied by the platform.

/// The interface-address list, or absent when the system cannot give one.
std::optional<std::vector<InterfaceAddressRecord>> interfaceAddressRecords();
/// The user-visible name of every interface the system lists by name.
std::map<std::string, std::string> interfaceDisplayNames();
/// The interface index of a name, 0 when there is none.
uint32_t interfaceIndex(const std::string& id);
/// The primary interface and router of "IPv4" or "IPv6".
std::optional<GlobalState> globalState(std::string_view family);
/// The machine's raw model text, empty when the system has none.
std::string machineModel();

}  // namespace veltrane
