// The merge: observations per address, groups per device key, rows, stale rows.
#include "discovery/cli/merge.h"

#include <algorithm>

#include "discovery/net/text.h"

namespace veltrane {
namespace {

std::string keyText(const HardwareKey& key, const LocalInterface& link) {
  return key.own ? "local:" + link.id : "mac:" + std::string(key.hardware);
}

// The address order's key of a row's address; addressSort is its IPv4 value.
AddressKey rankOf(const Device& device) {
  if (!device.addressSort) return AddressKey(device.address);
  AddressKey key;
  key.rank = 0;
  key.number = *device.addressSort;
  key.text = device.address;
  return key;
}

HardwareKey hardwareKey(const Observation& o) { return {o.own, o.own ? std::string_view() : o.hardware}; }

template <class T>
void insertOnce(std::vector<T>& values, const T& value) {
  if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
}

}  // namespace

std::string deviceKey(std::string_view ip, const LocalInterface& link, const Observations& observations,
                      const HostMap& hostMap) {
  const Observation& o = observations.at(ip);
  if (o.own) return "local:" + link.id;
  if (!o.hardware.empty()) return "mac:" + std::string(o.hardware);
  std::vector<std::string> hosts;
  for (const Advertisement* ad : o.ads) {
    if (!ad->host.empty()) insertOnce(hosts, hostKey(ad->host));
  }
  std::vector<HardwareKey> keys;
  for (const std::string& host : hosts) {
    if (auto found = hostMap.find(host); found != hostMap.end()) {
      for (const HardwareKey& key : found->second) insertOnce(keys, key);
    }
  }
  if (keys.size() == 1) return keyText(keys.front(), link);
  if (keys.empty() && hosts.size() == 1) return "host:" + hosts.front();
  return "ip:" + std::string(ip);
}

DeviceRows merge(const LocalInterface& link, const std::set<std::string>& gateways,
                 const std::vector<Neighbor>& before, const std::vector<Neighbor>& after,
                 const DiscoveryResult& discovered, double now, TrackedDevices& tracked,
                 const VendorDatabase& vendorDB) {
  // 1. - 2. Own addresses replace whatever was there.
  Observations observations;
  observations.reserve(link.addresses.size() + gateways.size() + after.size());
  for (const std::string& address : link.addresses) {
    Observation own;
    own.hardware = link.hardware;
    own.own = true;
    own.reached = {Word::localInterface};
    observations[address] = std::move(own);
  }
  // 3. Routers on the link.
  for (const std::string& gateway : gateways) {
    if (link.directlyConnected(gateway)) observations[gateway].gateway = true;
  }
  // 4. Before keys: ip and hardware pairs.
  std::vector<std::pair<std::string_view, std::string_view>> beforeKeys;
  beforeKeys.reserve(before.size());
  for (const Neighbor& n : before) beforeKeys.emplace_back(n.ip, n.hardware);
  std::sort(beforeKeys.begin(), beforeKeys.end());
  // 5. Neighbour caches.
  for (const Neighbor& n : after) {
    if (link.addresses.count(n.ip) > 0) continue;
    Observation& o = observations[n.ip];
    o.hardware = n.hardware;
    if (n.source == wordText(Word::arpCache)) {
      o.cache.insert(Word::arpCache);
      const std::pair<std::string_view, std::string_view> pair(n.ip, n.hardware);
      if (!std::binary_search(beforeKeys.begin(), beforeKeys.end(), pair)) o.reached.insert(Word::newARPEntry);
    } else if (n.source == wordText(Word::ipv6NeighborCache)) {
      o.cache.insert(Word::ipv6NeighborCache);
    } else {
      insertOnce(o.otherCache, std::string_view(n.source));
    }
  }
  // 6. - 7.
  for (const std::string& address : discovered.echoReplies) {
    observations[address].reached.insert(Word::pingReply);
  }
  for (const Advertisement& ad : discovered.advertisements) {
    observations[ad.address].ads.push_back(&ad);
  }
  // 8. Host map.
  HostMap hostMap;
  for (const auto& [address, o] : observations) {
    if (o.hardware.empty()) continue;
    for (const Advertisement* ad : o.ads) {
      if (!ad->host.empty()) insertOnce(hostMap[hostKey(ad->host)], hardwareKey(o));
    }
  }
  // 9. Groups.
  Groups groups;
  groups.reserve(observations.size());
  for (const auto& [address, o] : observations) {
    groups[deviceKey(address, link, observations, hostMap)].push_back(address);
  }
  // 10. - 11.
  const EarlierEntries earlier = earlierEntries(tracked, groups);
  std::set<std::string, std::less<>> takenOver;
  RowScratch scratch;
  MergeContext context{observations, link, now, tracked, vendorDB, groups, earlier, takenOver, scratch};
  for (const auto& [key, addresses] : groups) updateDevice(key, addresses, context);
  // 12. Stale devices stay for the grace period unless their address moved
  // or a group took over their state.
  for (auto it = tracked.begin(); it != tracked.end();) {
    if (groups.count(it->first) > 0) {
      ++it;
      continue;
    }
    const Device& device = *it->second.device;
    // Every observed address is a member of some group: the seen addresses.
    const bool moved = std::any_of(device.addresses.begin(), device.addresses.end(),
                                   [&](const std::string& a) { return observations.count(a) > 0; });
    if (takenOver.count(it->first) == 0 && now - it->second.lastPresent < kStaleGrace && !moved) {
      if (device.status != "Not seen recently" || device.checkAddress) {
        auto stale = std::make_shared<Device>(device);
        stale->status = "Not seen recently";
        stale->checkAddress.reset();
        it->second.device = std::move(stale);
      }
      ++it;
    } else {
      it = tracked.erase(it);
    }
  }
  // 13. Sort the shared rows by their rank keys.
  std::vector<std::pair<AddressKey, const std::shared_ptr<const Device>*>> order;
  order.reserve(tracked.size());
  for (const auto& [key, entry] : tracked) order.emplace_back(rankOf(*entry.device), &entry.device);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (order.size() > kDeviceLimit) order.resize(kDeviceLimit);
  DeviceRows devices;
  devices.reserve(order.size());
  for (const auto& [rank, device] : order) devices.push_back(*device);
  return devices;
}

}  // namespace veltrane
