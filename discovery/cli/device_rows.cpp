// Row assembly: pooling a group's evidence, status words, names, and the
// identity hold over quiet passes.
#include "discovery/cli/device_rows.h"

#include <algorithm>

#include "discovery/identify/identity_rules.h"
#include "discovery/net/addresses.h"
#include "discovery/net/text.h"

namespace veltrane {
namespace {

// Services whose advertised names win, in priority order.
constexpr std::string_view kNameTable[] = {
    "ONVIF video", "AirPlay",      "Apple Continuity", "Google Cast",
    "IPP printing", "Secure IPP printing", "Workstation", "Remote Login",
};

constexpr std::string_view kAnnouncementSources[] = {"Bonjour", "SSDP", "WS-Discovery"};

struct Status {
  std::string word;
  bool present;
};

bool anyReached(const std::vector<const Observation*>& observations, const std::string& word) {
  return std::any_of(observations.begin(), observations.end(),
                     [&](const Observation* o) { return o->reached.count(word) > 0; });
}

Status statusOf(const std::vector<std::string>& group, const std::vector<const Observation*>& observations,
                bool advertised, const TrackedDevice* previous, const LocalInterface& link, double now) {
  const bool ownAddress = std::any_of(group.begin(), group.end(),
                                      [&](const std::string& a) { return link.addresses.count(a) > 0; });
  if (ownAddress) return {"This Mac", true};
  if (anyReached(observations, "Ping reply")) return {"Responded", true};
  if (advertised) return {"Advertised", true};
  if (anyReached(observations, "New ARP entry")) return {"Discovered", true};
  if (previous != nullptr && previous->device.lastSeen &&
      now - *previous->device.lastSeen < kRecentlySeen) {
    return {"Recently seen", false};
  }
  const bool cached = std::any_of(observations.begin(), observations.end(),
                                  [](const Observation* o) { return !o->cache.empty(); });
  if (cached) return {"Cached", false};
  return {"Configured", false};
}

struct Previous {
  const TrackedDevice* device = nullptr;
  const std::string* key = nullptr;
};

// The tracked entry under `key`; else, of the entries that may hold the
// device's history under an older key, the one with the latest lastSeen.
// Entries that are groups of this merge describe other devices of this pass.
Previous previousDevice(const std::string& key, const std::vector<std::string>& group,
                        const std::vector<std::string>& hosts, const MergeContext& context) {
  if (auto found = context.tracked.find(key); found != context.tracked.end()) {
    return {&found->second, &found->first};
  }
  std::vector<std::string> candidates;
  for (const std::string& address : group) candidates.push_back("ip:" + address);
  std::vector<std::string> hostKeys;
  for (const std::string& host : hosts) hostKeys.push_back(hostKey(host));
  for (const std::string& host : hostKeys) candidates.push_back("host:" + host);
  auto addEarlier = [&](const auto& index, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      if (auto found = index.find(text); found != index.end()) {
        candidates.insert(candidates.end(), found->second.begin(), found->second.end());
      }
    }
  };
  addEarlier(context.earlier.byAddress, group);
  addEarlier(context.earlier.byHost, hostKeys);

  Previous best;
  double bestSeen = 0;
  for (const std::string& candidate : candidates) {
    if (context.groups.count(candidate) > 0) continue;
    auto found = context.tracked.find(candidate);
    if (found == context.tracked.end()) continue;
    const double seen = found->second.device.lastSeen.value_or(0);
    if (best.device == nullptr || seen > bestSeen) {
      best = {&found->second, &found->first};
      bestSeen = seen;
    }
  }
  return best;
}

bool localMACBit(const std::string& mac) {
  const auto first = leadingHexByte(mac);
  return first && (*first & 0x02) != 0;
}


}  // namespace

std::string hostKey(std::string_view host) { return canonicalText(lowercased(host)); }

EarlierEntries earlierEntries(const TrackedDevices& tracked, const Groups& groups) {
  EarlierEntries earlier;
  for (const auto& [key, entry] : tracked) {
    if (!(startsWith(key, "host:") || startsWith(key, "ip:")) || groups.count(key) > 0) continue;
    for (const std::string& address : entry.device.addresses) earlier.byAddress[address].push_back(key);
    for (const std::string& host : entry.device.hosts) earlier.byHost[hostKey(host)].push_back(key);
  }
  return earlier;
}

std::vector<std::string> list(std::vector<std::string_view> values, std::size_t limit) {
  std::vector<std::string> out;
  if (std::all_of(values.begin(), values.end(), isASCII)) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (std::string_view value : values) {
      if (value.empty()) continue;
      if (out.size() == limit) break;
      out.emplace_back(value);
    }
    return out;
  }
  // Of texts equal in canonical form, the first one handed over is printed.
  struct Entry {
    std::string key;
    std::string_view text;
  };
  std::vector<Entry> entries;
  entries.reserve(values.size());
  for (std::string_view value : values) entries.push_back({canonicalText(value), value});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return a.key == b.key; }),
                entries.end());
  for (const Entry& entry : entries) {
    if (entry.key.empty()) continue;
    if (out.size() == limit) break;
    out.emplace_back(entry.text);
  }
  return out;
}

namespace {

template <class Field>
std::vector<std::string> listOf(const AdvertisementRefs& ads, Field field) {
  std::vector<std::string_view> values;
  values.reserve(ads.size());
  for (const Advertisement& ad : ads) values.push_back(ad.*field);
  return list(std::move(values));
}

}  // namespace

AddressKey::AddressKey(std::string_view address) : text(address) {
  if (auto v4 = ipv4Value(address)) {
    rank = 0;
    number = *v4;
  } else if (startsWith(address, "fe80:")) {
    rank = 2;
  }
}

bool AddressKey::operator<(const AddressKey& other) const {
  if (rank != other.rank) return rank < other.rank;
  if (rank == 0 && number != other.number) return number < other.number;
  return text < other.text;
}

bool addressOrder(std::string_view a, std::string_view b) { return AddressKey(a) < AddressKey(b); }

namespace {

int compareCanonical(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) return a.compare(b);
  return canonicalText(a).compare(canonicalText(b));
}

}  // namespace

bool advertisementOrder(const Advertisement& a, const Advertisement& b) {
  for (auto field : {&Advertisement::service, &Advertisement::name, &Advertisement::host, &Advertisement::model}) {
    if (const int order = compareCanonical(a.*field, b.*field); order != 0) return order < 0;
  }
  return false;
}

std::string preferredName(const AdvertisementRefs& ads, const std::vector<std::string>& hosts,
                          bool own, const std::string& fallback) {
  if (own) return localizedHostName().value_or("This Mac");
  for (std::string_view title : kNameTable) {
    for (const Advertisement& ad : ads) {
      if (ad.service == title && !ad.name.empty()) return ad.name;
    }
  }
  for (const Advertisement& ad : ads) {
    if (!ad.name.empty()) return ad.name;
  }
  if (!hosts.empty()) return hosts.front();
  return fallback;
}

void updateDevice(const std::string& key, const std::vector<std::string>& group,
                  MergeContext& context) {
  // 1. Observations in group order.
  std::vector<const Observation*> observations;
  for (const std::string& address : group) observations.push_back(&context.observations.at(address));

  // 2. Addresses.
  std::vector<std::string> sorted = group;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return addressOrder(a, b); });
  Device device;
  device.id = key;
  device.addresses.assign(sorted.begin(), sorted.begin() + std::min(sorted.size(), kAddressLimit));
  device.address = device.addresses.front();

  // 3. Hardware. 4. Flags.
  for (const Observation* o : observations) {
    if (!o->hardware.empty()) {
      device.mac = o->hardware;
      break;
    }
  }
  const bool own = std::any_of(observations.begin(), observations.end(),
                               [](const Observation* o) { return o->own; });
  const bool gateway = std::any_of(observations.begin(), observations.end(),
                                   [](const Observation* o) { return o->gateway; });

  // 5. Advertisements, each distinct record once.
  std::vector<const Advertisement*> pooled;
  for (const Observation* o : observations) pooled.insert(pooled.end(), o->ads.begin(), o->ads.end());
  std::stable_sort(pooled.begin(), pooled.end(),
                   [](const Advertisement* a, const Advertisement* b) { return advertisementOrder(*a, *b); });
  AdvertisementRefs ads;
  ads.reserve(pooled.size());
  for (const Advertisement* ad : pooled) ads.push_back(*ad);
  const bool advertised = !ads.empty();

  // 6. Lists.
  device.hosts = listOf(ads, &Advertisement::host);
  device.names = listOf(ads, &Advertisement::name);
  {
    std::vector<std::string_view> models;
    for (const Advertisement& ad : ads) models.push_back(ad.model);
    if (own) models.push_back(localMacModel());
    device.models = list(std::move(models));
  }
  device.software = listOf(ads, &Advertisement::software);
  device.services = listOf(ads, &Advertisement::service);

  // 7. Source set.
  std::vector<std::string_view> sources;
  for (const Observation* o : observations) {
    sources.insert(sources.end(), o->reached.begin(), o->reached.end());
    sources.insert(sources.end(), o->cache.begin(), o->cache.end());
  }
  for (const Advertisement& ad : ads) sources.push_back(ad.source);
  if (gateway) sources.push_back("Default route");

  // 8.
  device.localMAC = localMACBit(device.mac);

  // 9. 10.
  const Previous found = previousDevice(key, group, device.hosts, context);
  const TrackedDevice* previous = found.device;
  if (previous != nullptr && *found.key != key) context.takenOver.insert(*found.key);
  const Status status = statusOf(group, observations, advertised, previous, context.link, context.now);
  device.status = status.word;

  // 11. Only addresses the service check would accept, of devices with hardware.
  if (!own) {
    for (const std::string& address : device.addresses) {
      if (isLocalServiceCheckAddress(address) && !context.observations.at(address).hardware.empty()) {
        device.checkAddress = address;
        break;
      }
    }
  }

  // 12. - 15.
  device.name = preferredName(ads, device.hosts, own, gateway ? "Router" : device.address);
  device.addressSort = ipv4Value(device.address);
  device.vendor = std::string(context.vendorDB.vendorFor(device.mac));
  device.identity = identify(own, gateway, device.models, ads);

  // 16. 17.
  if (status.present) {
    device.lastSeen = context.now;
  } else if (previous != nullptr) {
    device.lastSeen = previous->device.lastSeen;
  }
  const double identityExpires = advertised ? context.now + kIdentityHold
                                 : previous != nullptr ? previous->identityExpires
                                                       : 0;

  // 18. Identity hold.
  if (!advertised && previous != nullptr && previous->identityExpires > context.now) {
    const Device& before = previous->device;
    device.names = before.names;
    device.hosts = before.hosts;
    device.models = before.models;
    device.software = before.software;
    device.services = before.services;
    if (!before.hosts.empty() || !before.names.empty()) device.name = before.name;
    if (device.identity.label.empty()) device.identity = before.identity;
    for (const std::string& source : before.sources) {
      if (std::find(std::begin(kAnnouncementSources), std::end(kAnnouncementSources), source) !=
          std::end(kAnnouncementSources)) {
        sources.push_back(source);
      }
    }
  }
  device.sources = list(std::move(sources));

  // 19.
  context.tracked[key] = TrackedDevice{std::move(device), context.now, identityExpires};
}

}  // namespace veltrane
