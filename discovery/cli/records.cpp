// JSON forms of the printed records: which keys are always written and which
// only when present.
#include "discovery/cli/records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace veltrane {

bool Snapshot::operator==(const Snapshot& other) const {
  const auto sameRow = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
  return interface == other.interface && interfaces == other.interfaces && network == other.network &&
         linkIdentity == other.linkIdentity &&
         std::equal(devices.begin(), devices.end(), other.devices.begin(), other.devices.end(), sameRow) &&
         vendorInfo == other.vendorInfo && scannedAt == other.scannedAt && accessDenied == other.accessDenied &&
         initial == other.initial && activeIPv4 == other.activeIPv4;
}

void to_json(nlohmann::json& j, const DeviceIdentity& value) {
  j = {{"category", value.category},
       {"label", value.label},
       {"confidence", value.confidence},
       {"evidence", value.evidence}};
}

void to_json(nlohmann::json& j, const VendorInfo& value) {
  j = nlohmann::json::object();
  if (value.sourceDate) j["sourceDate"] = *value.sourceDate;
  if (value.downloadedAt) j["downloadedAt"] = *value.downloadedAt;
  j["count"] = value.count;
}

void to_json(nlohmann::json& j, const InterfaceChoice& value) {
  j = {{"id", value.id}, {"name", value.name}, {"network", value.network}};
}

void to_json(nlohmann::json& j, const Device& value) {
  j = {{"id", value.id},
       {"name", value.name},
       {"address", value.address},
       {"addresses", value.addresses},
       {"mac", value.mac},
       {"localMAC", value.localMAC},
       {"vendor", value.vendor},
       {"identity", value.identity},
       {"names", value.names},
       {"hosts", value.hosts},
       {"models", value.models},
       {"software", value.software},
       {"services", value.services},
       {"sources", value.sources},
       {"status", value.status}};
  if (value.addressSort) j["addressSort"] = *value.addressSort;
  if (value.checkAddress) j["checkAddress"] = *value.checkAddress;
  if (value.lastSeen) j["lastSeen"] = *value.lastSeen;
}

void to_json(nlohmann::json& j, const Snapshot& value) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& device : value.devices) devices.push_back(*device);
  j = {{"interface", value.interface},
       {"interfaces", value.interfaces},
       {"network", value.network},
       {"linkIdentity", value.linkIdentity},
       {"devices", std::move(devices)},
       {"vendorInfo", value.vendorInfo},
       {"scannedAt", value.scannedAt},
       {"accessDenied", value.accessDenied},
       {"initial", value.initial},
       {"activeIPv4", value.activeIPv4}};
}

void to_json(nlohmann::json& j, const DiscoveryInfo& value) {
  j = {{"interfaces", value.interfaces},
       {"vendorInfo", value.vendorInfo},
       {"primary", value.primary},
       {"gateways", nlohmann::json::object()}};
  for (const auto& [id, routers] : value.gateways) j["gateways"][id] = routers;
  if (value.automatic) j["auto"] = *value.automatic;
}

void to_json(nlohmann::json& j, const ToolError& value) { j = {{"error", value.error}}; }

}  // namespace veltrane
