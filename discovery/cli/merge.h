// Device merge: all evidence of a pass grouped into devices by device key,
// with stale devices kept for a grace period.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/cli/device_rows.h"
#include "discovery/net/neighbors.h"

namespace veltrane {

inline constexpr std::size_t kDeviceLimit = 512;
inline constexpr double kStaleGrace = 42;

/// The key of a hardware-identified device ("local:" + link id or "mac:" +
/// hardware), written out only when a group needs it.
struct HardwareKey {
  bool own = false;
  std::string_view hardware;  // empty for the machine itself

  bool operator==(const HardwareKey&) const = default;
};

/// Host key (hostKey) → the hardware-identified devices that advertise it.
using HostMap = std::unordered_map<std::string, std::vector<HardwareKey>>;

/// The device key of one observed address.
std::string deviceKey(std::string_view ip, const LocalInterface& link, const Observations& observations,
                      const HostMap& hostMap);

/// Merges one pass's evidence into `tracked` and returns the printed list,
/// whose rows are shared with `tracked`.
DeviceRows merge(const LocalInterface& link, const std::set<std::string>& gateways,
                 const std::vector<Neighbor>& before, const std::vector<Neighbor>& after,
                 const DiscoveryResult& discovered, double now, TrackedDevices& tracked,
                 const VendorDatabase& vendorDB);

}  // namespace veltrane
