// One scan pass: interface choice, link change, registry reload, the early
// snapshot, the probe cadence and the final merge.
#include "discovery/cli/session.h"

#include <algorithm>

#include "discovery/cli/merge.h"

namespace veltrane {

const LocalInterface* chooseInterface(const std::string& selector,
                                      const std::vector<LocalInterface>& inventory,
                                      const std::vector<std::string>& primaryIds) {
  auto byId = [&](const std::string& id) -> const LocalInterface* {
    for (const LocalInterface& candidate : inventory) {
      if (candidate.id == id) return &candidate;
    }
    return nullptr;
  };
  if (selector != "auto") return byId(selector);
  for (const std::string& id : primaryIds) {
    if (const LocalInterface* found = byId(id)) return found;
  }
  for (const LocalInterface& candidate : inventory) {
    if (!candidate.ipv4.empty()) return &candidate;
  }
  return inventory.empty() ? nullptr : &inventory.front();
}

DiscoverySession DiscoverySession::create(SessionEnvironment& environment) {
  DiscoverySession session;
  session.linkIdentity = environment.newUUID();
  // The date goes with the registry just loaded, so the first pass does not
  // load the same file again; read first, so a change in between still shows.
  session.cachedVendorDate = environment.cachedVendorDate();
  session.vendorDB = environment.installedVendors();
  return session;
}

Expected<Snapshot, EmitError> DiscoverySession::scan(const std::string& preferred,
                                                     SessionEnvironment& environment,
                                                     Output& output) {
  // 1. - 3.
  const std::vector<LocalInterface> inventory = environment.localInterfaces();
  const PrimaryInterfaces primary = environment.primaryInterfaces();
  const LocalInterface* chosen = chooseInterface(preferred, inventory, primary.ids);
  const std::string scope = chosen != nullptr ? chosen->id : std::string();

  // 4. - 5.
  double now = environment.now();
  const std::optional<double> vendorDate = environment.cachedVendorDate();
  if (vendorDate != cachedVendorDate) {
    vendorDB = environment.installedVendors();
    cachedVendorDate = vendorDate;
  }

  // 6. - 8.
  std::vector<InterfaceChoice> choices;
  for (const LocalInterface& candidate : inventory) choices.push_back(candidate.choice());
  std::set<std::string> gateways;
  if (auto found = primary.gateways.find(scope); found != primary.gateways.end()) {
    gateways = found->second;
  }
  const std::string fingerprint = chosen != nullptr ? chosen->scopeFingerprint(gateways) : "";
  if (fingerprint != activeScope) {
    activeScope = fingerprint;
    linkIdentity = environment.newUUID();
    lastProbe = -std::numeric_limits<double>::infinity();
    tracked.clear();
    initialized = false;
  }

  Snapshot snapshot;
  snapshot.interfaces = choices;
  snapshot.linkIdentity = linkIdentity;
  snapshot.vendorInfo = vendorDB.info;
  snapshot.scannedAt = now;

  // 9.
  if (chosen == nullptr) return snapshot;

  // 10. - 11.
  snapshot.interface = scope;
  snapshot.network = chosen->choice().network;
  snapshot.activeIPv4 = !chosen->ipv4.empty() && !chosen->ipv4.front().probeTargets().empty();
  const std::vector<Neighbor> before = presentNeighbors(environment.neighbors(*chosen), {});

  // 12. The early snapshot, from the neighbour caches alone.
  if (!initialized) {
    Snapshot early = snapshot;
    early.devices = merge(*chosen, gateways, before, before, DiscoveryResult{}, now, tracked, vendorDB);
    early.initial = true;
    if (auto printed = emit(output, early); !printed) return unexpected(printed.error());
    initialized = true;
  }

  // 13. - 14.
  const double uptime = environment.uptime();
  const bool due = uptime - lastProbe >= kProbeInterval;
  if (due) lastProbe = uptime;
  const DiscoveryResult result = environment.discover(*chosen, due, gateways);

  // 15. - 18. Our own round put every entry it sent to back to verification:
  // only the device's confirmation, or its answer to the round, counts.
  now = environment.now();
  const std::vector<Neighbor> after = presentNeighbors(environment.neighbors(*chosen), result.answered);
  snapshot.devices = merge(*chosen, gateways, before, after, result, now, tracked, vendorDB);
  snapshot.scannedAt = now;
  snapshot.accessDenied = result.accessDenied;
  return snapshot;
}

std::vector<Neighbor> presentNeighbors(std::vector<Neighbor> held, const std::set<std::string>& answered) {
  std::erase_if(held, [&](const Neighbor& n) { return !n.confirmed && !answered.contains(n.ip); });
  return held;
}

double watchSleep(double passDuration) { return std::max(1.0, 6.0 - passDuration); }

}  // namespace veltrane
