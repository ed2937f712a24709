// The records the discovery tool prints, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veltrane {

/// What a device is believed to be, and why.
struct DeviceIdentity {
  std::string category;
  std::string label;
  std::string confidence;
  std::vector<std::string> evidence;

  bool operator==(const DeviceIdentity&) const = default;
};

/// Which vendor registry is in use.
struct VendorInfo {
  std::optional<double> sourceDate;
  std::optional<double> downloadedAt;
  int64_t count = 0;

  bool operator==(const VendorInfo&) const = default;
};

/// One interface offered to the application.
struct InterfaceChoice {
  std::string id;
  std::string name;
  std::string network;

  bool operator==(const InterfaceChoice&) const = default;
};

/// One row of the device list.
struct Device {
  std::string id;
  std::string name;
  std::string address;
  std::optional<uint32_t> addressSort;
  std::vector<std::string> addresses;
  std::string mac;
  bool localMAC = false;
  std::string vendor;
  DeviceIdentity identity;
  std::optional<std::string> checkAddress;
  std::vector<std::string> names;
  std::vector<std::string> hosts;
  std::vector<std::string> models;
  std::vector<std::string> software;
  std::vector<std::string> services;
  std::vector<std::string> sources;
  std::optional<double> lastSeen;
  std::string status;

  bool operator==(const Device&) const = default;
};

/// Device rows shared between the session and the snapshots that print them;
/// a row never changes once built.
using DeviceRows = std::vector<std::shared_ptr<const Device>>;

/// The result of one scan pass.
struct Snapshot {
  std::string interface;
  std::vector<InterfaceChoice> interfaces;
  std::string network;
  std::string linkIdentity;
  DeviceRows devices;
  VendorInfo vendorInfo;
  double scannedAt = 0;
  bool accessDenied = false;
  bool initial = false;
  bool activeIPv4 = false;

  /// Rows compare by their values.
  bool operator==(const Snapshot& other) const;
};

/// The result of "info": the interfaces, the registry, and the tool's own
/// reading of the routes, so that no reader has to make one of its own.
struct DiscoveryInfo {
  std::vector<InterfaceChoice> interfaces;
  VendorInfo vendorInfo;
  /// Primary interface ids, IPv4 first, then IPv6 ("primary").
  std::vector<std::string> primary;
  /// Canonical router addresses per primary interface id ("gateways").
  std::map<std::string, std::set<std::string>> gateways;
  /// The interface the selector "auto" chooses ("auto"); absent when it chooses none.
  std::optional<std::string> automatic;
};

/// The error document.
struct ToolError {
  std::string error;
};

void to_json(nlohmann::json& j, const DeviceIdentity& value);
void to_json(nlohmann::json& j, const VendorInfo& value);
void to_json(nlohmann::json& j, const InterfaceChoice& value);
void to_json(nlohmann::json& j, const Device& value);
void to_json(nlohmann::json& j, const Snapshot& value);
void to_json(nlohmann::json& j, const DiscoveryInfo& value);
void to_json(nlohmann::json& j, const ToolError& value);

}  // namespace veltrane
