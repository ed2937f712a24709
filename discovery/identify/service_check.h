// The on-demand check of one device for six common TCP services, with the
// safety rules about which devices may be touched.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "discovery/cli/expected.h"
#include "discovery/cli/records.h"
#include "discovery/net/neighbors.h"

namespace veltrane {

struct CommonService {
  uint16_t port;
  std::string_view name;

  static const std::vector<CommonService>& supported();
};

/// The document "check-services" prints.
struct ServiceCheckResult {
  std::string address;
  std::vector<std::string> services;
  std::optional<DeviceIdentity> identity;
  double checkedAt = 0;

  bool operator==(const ServiceCheckResult&) const = default;
};

void to_json(nlohmann::json& j, const ServiceCheckResult& value);

/// Every refusal of the check.
struct NeighborChanged {
  std::string description() const {
    return "The device is no longer in this Mac\u2019s neighbor table. Wait for discovery and try again.";
  }
};

/// The identity that a pattern of open ports suggests, if any.
std::optional<DeviceIdentity> serviceIdentity(const std::set<uint16_t>& ports);

/// Where the check reads the inventory and the neighbour tables.
class CheckEnvironment {
 public:
  virtual ~CheckEnvironment() = default;
  virtual std::vector<LocalInterface> localInterfaces() { return veltrane::localInterfaces(); }
  virtual std::vector<Neighbor> neighbors(const LocalInterface& on) { return veltrane::neighbors(on); }
};

Expected<ServiceCheckResult, NeighborChanged> checkServices(const std::string& interface,
                                                            const std::string& address,
                                                            const std::string& hardware,
                                                            CheckEnvironment& environment);

inline Expected<ServiceCheckResult, NeighborChanged> checkServices(const std::string& interface,
                                                                   const std::string& address,
                                                                   const std::string& hardware) {
  CheckEnvironment system;
  return checkServices(interface, address, hardware, system);
}

}  // namespace veltrane
