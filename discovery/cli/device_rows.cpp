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

constexpr std::string_view kWordTexts[] = {"Local interface", "New ARP entry", "Ping reply", "ARP cache",
                                           "IPv6 neighbor cache"};

struct Status {
  std::string_view word;
  bool present;
};

bool anyReached(const std::vector<const Observation*>& observations, Word word) {
  return std::any_of(observations.begin(), observations.end(),
                     [&](const Observation* o) { return o->reached.contains(word); });
}

// Only the link's own addresses are observed as `own`.
Status statusOf(bool ownAddress, const std::vector<const Observation*>& observations, bool advertised,
                const TrackedDevice* previous, double now) {
  if (ownAddress) return {"This Mac", true};
  if (anyReached(observations, Word::pingReply)) return {"Responded", true};
  if (advertised) return {"Advertised", true};
  if (anyReached(observations, Word::newARPEntry)) return {"Discovered", true};
  if (previous != nullptr && previous->device->lastSeen && now - *previous->device->lastSeen < kRecentlySeen) {
    return {"Recently seen", false};
  }
  const bool cached = std::any_of(observations.begin(), observations.end(),
                                  [](const Observation* o) { return o->cached(); });
  if (cached) return {"Cached", false};
  return {"Configured", false};
}

struct Previous {
  const TrackedDevice* device = nullptr;
  std::string_view key;
  /// The entry under the group's own key, when there is one.
  TrackedDevices::iterator own;
};

// Of the tracked entries that may hold the device's history, the one with
// the latest lastSeen, the first of equals: the entry under the group's own
// key, then "ip:" + each address in address order, "host:" + each host name,
// and the earlier "host:" and "ip:" entries that list one of those addresses
// or names. Entries that are groups of this merge describe other devices of
// this pass. The order is the evidence's own, never the order in which the
// merge happened to meet the addresses.
Previous previousDevice(const std::string& key, const std::vector<AddressKey>& addresses,
                        const std::vector<std::string>& hosts, MergeContext& context) {
  Previous best;
  best.own = context.tracked.find(key);
  double bestSeen = 0;
  auto take = [&](const TrackedDevices::value_type& entry) {
    const double seen = entry.second.device->lastSeen.value_or(0);
    if (best.device == nullptr || seen > bestSeen) {
      best.device = &entry.second;
      best.key = entry.first;
      bestSeen = seen;
    }
  };
  if (best.own != context.tracked.end()) take(*best.own);
  // Every candidate below is a tracked "host:" or "ip:" entry that is not a
  // group; with none of those there is nothing more to find.
  if (context.earlier.byAddress.empty() && context.earlier.byHost.empty()) return best;
  auto consider = [&](std::string_view candidate) {
    auto found = context.tracked.find(candidate);
    if (found == context.tracked.end() || context.groups.count(found->first) > 0) return;
    take(*found);
  };
  std::string& candidate = context.scratch.candidate;
  for (const AddressKey& address : addresses) {
    candidate.assign("ip:").append(address.text);
    consider(candidate);
  }
  std::vector<std::string> hostKeys;
  hostKeys.reserve(hosts.size());
  for (const std::string& host : hosts) hostKeys.push_back(hostKey(host));
  for (const std::string& host : hostKeys) {
    candidate.assign("host:").append(host);
    consider(candidate);
  }
  for (const AddressKey& address : addresses) {
    if (auto found = context.earlier.byAddress.find(address.text); found != context.earlier.byAddress.end()) {
      for (std::string_view earlier : found->second) consider(earlier);
    }
  }
  for (const std::string& host : hostKeys) {
    if (auto found = context.earlier.byHost.find(host); found != context.earlier.byHost.end()) {
      for (std::string_view earlier : found->second) consider(earlier);
    }
  }
  return best;
}

bool localMACBit(std::string_view mac) {
  const auto first = leadingHexByte(mac);
  return first && (*first & 0x02) != 0;
}

int compareCanonical(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) return a.compare(b);
  return canonicalText(a).compare(canonicalText(b));
}

template <class Field>
std::vector<std::string> listOf(const AdvertisementRefs& ads, Field field, std::vector<std::string_view>& values) {
  values.clear();
  for (const Advertisement& ad : ads) values.push_back(ad.*field);
  return list(std::span(values));
}

}  // namespace

std::string_view wordText(Word word) { return kWordTexts[static_cast<std::size_t>(word)]; }

void Words::appendTexts(std::vector<std::string_view>& out) const {
  for (std::size_t i = 0; i < std::size(kWordTexts); ++i) {
    if (contains(static_cast<Word>(i))) out.push_back(kWordTexts[i]);
  }
}

std::string hostKey(std::string_view host) {
  std::string lower = lowercased(host);
  return isASCII(lower) ? lower : canonicalText(lower);
}

EarlierEntries earlierEntries(const TrackedDevices& tracked, const Groups& groups) {
  EarlierEntries earlier;
  // "host:" and "ip:" keys sort together, before "local:" and "mac:".
  for (auto it = tracked.lower_bound("host:"); it != tracked.end() && it->first < "local:"; ++it) {
    const std::string& key = it->first;
    if (!(startsWith(key, "host:") || startsWith(key, "ip:")) || groups.count(key) > 0) continue;
    for (const std::string& address : it->second.device->addresses) earlier.byAddress[address].push_back(key);
    for (const std::string& host : it->second.device->hosts) earlier.byHost[hostKey(host)].push_back(key);
  }
  return earlier;
}

std::vector<std::string> list(std::span<std::string_view> values, std::size_t limit) {
  std::vector<std::string> out;
  if (std::all_of(values.begin(), values.end(), isASCII)) {
    std::sort(values.begin(), values.end());
    const auto last = std::unique(values.begin(), values.end());
    auto first = values.begin();
    if (first != last && first->empty()) ++first;
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(last - first), limit));
    for (; first != last && out.size() < limit; ++first) out.emplace_back(*first);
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

std::vector<std::string> list(std::vector<std::string_view> values, std::size_t limit) {
  return list(std::span(values), limit);
}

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

bool advertisementOrder(const Advertisement& a, const Advertisement& b) {
  for (auto field : {&Advertisement::service, &Advertisement::name, &Advertisement::host, &Advertisement::model}) {
    // Texts equal as bytes are equal in canonical form too.
    if (a.*field == b.*field) continue;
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

void updateDevice(const std::string& key, const std::vector<std::string_view>& group, MergeContext& context) {
  RowScratch& scratch = context.scratch;
  // 1. Observations in group order.
  std::vector<const Observation*>& observations = scratch.observations;
  observations.clear();
  for (std::string_view address : group) observations.push_back(&context.observations.at(address));

  // 2. Addresses.
  std::vector<AddressKey>& sorted = scratch.addresses;
  sorted.clear();
  for (std::string_view address : group) sorted.emplace_back(address);
  // A group's addresses are distinct, so no two are equal in the address
  // order and any sort is the stable one.
  std::sort(sorted.begin(), sorted.end());
  Device device;
  device.id = key;
  const std::size_t kept = std::min(sorted.size(), kAddressLimit);
  device.addresses.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) device.addresses.emplace_back(sorted[i].text);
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
  std::vector<const Advertisement*>& pooled = scratch.pooled;
  pooled.clear();
  for (const Observation* o : observations) pooled.insert(pooled.end(), o->ads.begin(), o->ads.end());
  // Records equal in all four keys may keep any relative order.
  std::sort(pooled.begin(), pooled.end(),
            [](const Advertisement* a, const Advertisement* b) { return advertisementOrder(*a, *b); });
  AdvertisementRefs& ads = scratch.ads;
  ads.clear();
  for (const Advertisement* ad : pooled) ads.push_back(*ad);
  const bool advertised = !ads.empty();

  // 6. Lists.
  std::vector<std::string_view>& values = scratch.values;
  device.hosts = listOf(ads, &Advertisement::host, values);
  device.names = listOf(ads, &Advertisement::name, values);
  values.clear();
  for (const Advertisement& ad : ads) values.push_back(ad.model);
  if (own) values.push_back(localMacModel());
  device.models = list(std::span(values));
  device.software = listOf(ads, &Advertisement::software, values);
  device.services = listOf(ads, &Advertisement::service, values);

  // 8.
  device.localMAC = localMACBit(device.mac);

  // 9. 10.
  const Previous found = previousDevice(key, sorted, device.hosts, context);
  const TrackedDevice* previous = found.device;
  if (previous != nullptr && found.key != key) context.takenOver.emplace(found.key);
  const Status status = statusOf(own, observations, advertised, previous, context.now);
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
  if (sorted.front().rank == 0) device.addressSort = sorted.front().number;
  device.vendor = context.vendorDB.vendorFor(device.mac);
  device.identity = identify(own, gateway, device.models, ads);

  // 16. 17.
  if (status.present) {
    device.lastSeen = context.now;
  } else if (previous != nullptr) {
    device.lastSeen = previous->device->lastSeen;
  }
  const double identityExpires = advertised ? context.now + kIdentityHold
                                 : previous != nullptr ? previous->identityExpires
                                                       : 0;

  // 7. Source set (gathered here, where it is first needed).
  values.clear();
  for (const Observation* o : observations) {
    o->reached.appendTexts(values);
    o->cache.appendTexts(values);
    values.insert(values.end(), o->otherCache.begin(), o->otherCache.end());
  }
  for (const Advertisement& ad : ads) values.push_back(ad.source);
  if (gateway) values.push_back("Default route");

  // 18. Identity hold.
  if (!advertised && previous != nullptr && previous->identityExpires > context.now) {
    const Device& before = *previous->device;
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
        values.push_back(source);
      }
    }
  }
  device.sources = list(std::span(values));

  // 19.
  TrackedDevice entry{std::make_shared<const Device>(std::move(device)), context.now, identityExpires};
  if (found.own != context.tracked.end()) {
    found.own->second = std::move(entry);
  } else {
    context.tracked.emplace(key, std::move(entry));
  }
}

}  // namespace veltrane
