// Device merge: all evidence of a pass grouped into devices by device key,
// with stale devices kept for a grace period.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "discovery/cli/device_rows.h"
#include "discovery/net/neighbors.h"

namespace veltrane {

inline constexpr std::size_t kDeviceLimit = 512;
inline constexpr double kStaleGrace = 42;

/// Lower-cased host name → keys of the hardware-identified devices that advertise it.
using HostMap = std::map<std::string, std::set<std::string>>;

/// The device key of one observed address.
std::string deviceKey(const std::string& ip, const LocalInterface& link,
                      const Observations& observations, const HostMap& hostMap);

/// Merges one pass's evidence into `tracked` and returns the printed list.
std::vector<Device> merge(const LocalInterface& link, const std::set<std::string>& gateways,
                          const std::vector<Neighbor>& before, const std::vector<Neighbor>& after,
                          const DiscoveryResult& discovered, double now, TrackedDevices& tracked,
                          const VendorDatabase& vendorDB);

}  // namespace veltrane
