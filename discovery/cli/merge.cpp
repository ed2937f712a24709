// The merge: observations per address, groups per device key, rows, stale rows.
#include "discovery/cli/merge.h"

#include <algorithm>

#include "discovery/net/text.h"

namespace veltrane {

std::string deviceKey(const std::string& ip, const LocalInterface& link,
                      const Observations& observations, const HostMap& hostMap) {
  const Observation& o = observations.at(ip);
  if (o.own) return "local:" + link.id;
  if (!o.hardware.empty()) return "mac:" + o.hardware;
  std::set<std::string> hosts;
  for (const Advertisement* ad : o.ads) {
    if (!ad->host.empty()) hosts.insert(hostKey(ad->host));
  }
  std::set<std::string> keys;
  for (const std::string& host : hosts) {
    if (auto found = hostMap.find(host); found != hostMap.end()) {
      keys.insert(found->second.begin(), found->second.end());
    }
  }
  if (keys.size() == 1) return *keys.begin();
  if (keys.empty() && hosts.size() == 1) return "host:" + *hosts.begin();
  return "ip:" + ip;
}

std::vector<Device> merge(const LocalInterface& link, const std::set<std::string>& gateways,
                          const std::vector<Neighbor>& before, const std::vector<Neighbor>& after,
                          const DiscoveryResult& discovered, double now, TrackedDevices& tracked,
                          const VendorDatabase& vendorDB) {
  // 1. - 2. Own addresses replace whatever was there.
  Observations observations;
  for (const std::string& address : link.addresses) {
    Observation own;
    own.hardware = link.hardware;
    own.own = true;
    own.reached = {"Local interface"};
    observations[address] = std::move(own);
  }
  // 3. Routers on the link.
  for (const std::string& gateway : gateways) {
    if (link.directlyConnected(gateway)) observations[gateway].gateway = true;
  }
  // 4.
  std::set<std::string> beforeKeys;
  for (const Neighbor& n : before) beforeKeys.insert(n.ip + "/" + n.hardware);
  // 5. Neighbour caches.
  for (const Neighbor& n : after) {
    if (link.addresses.count(n.ip) > 0) continue;
    Observation& o = observations[n.ip];
    o.hardware = n.hardware;
    o.cache.insert(n.source);
    if (n.source == "ARP cache" && beforeKeys.count(n.ip + "/" + n.hardware) == 0) {
      o.reached.insert("New ARP entry");
    }
  }
  // 6. - 7.
  for (const std::string& address : discovered.echoReplies) {
    observations[address].reached.insert("Ping reply");
  }
  for (const Advertisement& ad : discovered.advertisements) {
    observations[ad.address].ads.push_back(&ad);
  }
  // 8. Host map.
  HostMap hostMap;
  for (const auto& [address, o] : observations) {
    if (o.hardware.empty()) continue;
    const std::string key = o.own ? "local:" + link.id : "mac:" + o.hardware;
    for (const Advertisement* ad : o.ads) {
      if (!ad->host.empty()) hostMap[hostKey(ad->host)].insert(key);
    }
  }
  // 9. Groups.
  Groups groups;
  for (const auto& [address, o] : observations) {
    groups[deviceKey(address, link, observations, hostMap)].push_back(address);
  }
  // 10. - 11.
  const EarlierEntries earlier = earlierEntries(tracked, groups);
  std::set<std::string> takenOver;
  MergeContext context{observations, link, now, tracked, vendorDB, groups, earlier, takenOver};
  std::set<std::string> seen;
  for (const auto& [key, addresses] : groups) {
    updateDevice(key, addresses, context);
    seen.insert(addresses.begin(), addresses.end());
  }
  // 12. Stale devices stay for the grace period unless their address moved
  // or a group took over their state.
  for (auto it = tracked.begin(); it != tracked.end();) {
    if (groups.count(it->first) > 0) {
      ++it;
      continue;
    }
    if (takenOver.count(it->first) > 0) {
      it = tracked.erase(it);
      continue;
    }
    Device& device = it->second.device;
    const bool moved = std::any_of(device.addresses.begin(), device.addresses.end(),
                                   [&](const std::string& a) { return seen.count(a) > 0; });
    if (now - it->second.lastPresent < kStaleGrace && !moved) {
      device.status = "Not seen recently";
      device.checkAddress.reset();
      ++it;
    } else {
      it = tracked.erase(it);
    }
  }
  // 13. Sort references with their rank keys, copy only what is printed.
  std::vector<std::pair<AddressKey, const Device*>> order;
  order.reserve(tracked.size());
  for (const auto& [key, entry] : tracked) order.emplace_back(AddressKey(entry.device.address), &entry.device);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (order.size() > kDeviceLimit) order.resize(kDeviceLimit);
  std::vector<Device> devices;
  devices.reserve(order.size());
  for (const auto& [key, device] : order) devices.push_back(*device);
  return devices;
}

}  // namespace veltrane
