// Device row assembly: one group of addresses becomes one `Device`, with the
// state the session carries between passes.
#pragma once

#include <map>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/cli/records.h"
#include "discovery/identify/identity_rules.h"
#include "discovery/net/interfaces.h"
#include "discovery/probe/advertisement.h"
#include "discovery/vendors/vendor_database.h"

namespace veltrane {

/// The evidence for one IP address, gathered in one merge.
struct Observation {
  std::string hardware;
  bool own = false;
  bool gateway = false;
  std::set<std::string> reached;
  std::set<std::string> cache;
  /// Records of the round's advertisement set, which outlives the merge; each
  /// record lands in the observation of its own address, so none repeats.
  std::vector<const Advertisement*> ads;
};

/// The session's memory of one device.
struct TrackedDevice {
  Device device;
  double lastPresent = 0;
  double identityExpires = 0;
};

using TrackedDevices = std::map<std::string, TrackedDevice>;
// Any iteration order will do: groups are formed in any order.
using Observations = std::unordered_map<std::string, Observation>;
/// Device key → the group's addresses in group order.
using Groups = std::unordered_map<std::string, std::vector<std::string>>;

/// Where a device's history may sit under an older key: the tracked "host:"
/// and "ip:" entries that are not groups of this merge, by each address and
/// each host key (hostKey) they hold.
struct EarlierEntries {
  std::unordered_map<std::string, std::vector<std::string>> byAddress;
  std::unordered_map<std::string, std::vector<std::string>> byHost;
};

EarlierEntries earlierEntries(const TrackedDevices& tracked, const Groups& groups);

/// The host map's and the "host:" keys' form of a host name: lower case, NFC.
std::string hostKey(std::string_view host);

inline constexpr std::size_t kListLimit = 12;
inline constexpr std::size_t kAddressLimit = 20;
inline constexpr double kIdentityHold = 42;
inline constexpr double kRecentlySeen = 29;

/// The set of the texts without the empty text, compared and sorted by the
/// code points of their canonical form (NFC), the first `limit` of them.
std::vector<std::string> list(std::vector<std::string_view> values, std::size_t limit = kListLimit);

/// IPv4 numerically, then other addresses, then "fe80:" addresses.
bool addressOrder(std::string_view a, std::string_view b);

/// An address with its rank in the address order worked out once, for sorts.
struct AddressKey {
  int rank = 1;
  uint32_t number = 0;
  std::string_view text;

  AddressKey() = default;
  explicit AddressKey(std::string_view address);
  bool operator<(const AddressKey& other) const;
};

/// Ascending service, then name, then host, then model, each in canonical form.
bool advertisementOrder(const Advertisement& a, const Advertisement& b);

std::string preferredName(const AdvertisementRefs& ads, const std::vector<std::string>& hosts,
                          bool own, const std::string& fallback);

/// What one merge hands to the row step.
struct MergeContext {
  const Observations& observations;
  const LocalInterface& link;
  double now;
  TrackedDevices& tracked;
  const VendorDatabase& vendorDB;
  const Groups& groups;
  const EarlierEntries& earlier;
  /// Keys whose state a group took over; the merge drops them.
  std::set<std::string>& takenOver;
};

/// Builds the row of one group and stores it as `tracked[key]`.
void updateDevice(const std::string& key, const std::vector<std::string>& addresses,
                  MergeContext& context);

/// The computer's user-visible name, or absent when it has none.
std::optional<std::string> localizedHostName();

}  // namespace veltrane
