// Device row assembly: one group of addresses becomes one `Device`, with the
// state the session carries between passes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/cli/records.h"
#include "discovery/identify/identity_rules.h"
#include "discovery/net/interfaces.h"
#include "discovery/probe/advertisement.h"
#include "discovery/vendors/vendor_database.h"

namespace veltrane {

/// The fresh-evidence and cache words an observation can hold.
enum class Word : uint8_t { localInterface, newARPEntry, pingReply, arpCache, ipv6NeighborCache };

std::string_view wordText(Word word);

/// A set of words, one bit each.
class Words {
 public:
  Words() = default;
  Words(std::initializer_list<Word> words) {
    for (Word word : words) insert(word);
  }
  void insert(Word word) { bits_ |= bit(word); }
  bool contains(Word word) const { return (bits_ & bit(word)) != 0; }
  bool empty() const { return bits_ == 0; }
  /// The texts of the words, in word order.
  void appendTexts(std::vector<std::string_view>& out) const;

 private:
  static uint8_t bit(Word word) { return static_cast<uint8_t>(1u << static_cast<unsigned>(word)); }
  uint8_t bits_ = 0;
};

/// The evidence for one IP address, gathered in one merge. Its texts are
/// views into the merge's inputs, which outlive it.
struct Observation {
  std::string_view hardware;
  bool own = false;
  bool gateway = false;
  Words reached;
  Words cache;
  /// Neighbour-table sources other than the two known words; normally empty.
  std::vector<std::string_view> otherCache;
  /// Records of the round's advertisement set; each record lands in the
  /// observation of its own address, so none repeats.
  std::vector<const Advertisement*> ads;

  bool cached() const { return !cache.empty() || !otherCache.empty(); }
};

/// The session's memory of one device. The row is shared with the snapshots
/// that print it and never changed in place.
struct TrackedDevice {
  std::shared_ptr<const Device> device;
  double lastPresent = 0;
  double identityExpires = 0;
};

using TrackedDevices = std::map<std::string, TrackedDevice, std::less<>>;
// Any iteration order will do: groups are formed in any order.
using Observations = std::unordered_map<std::string_view, Observation>;
/// Device key → the group's addresses in group order.
using Groups = std::unordered_map<std::string, std::vector<std::string_view>>;

/// Where a device's history may sit under an older key: the tracked "host:"
/// and "ip:" entries that are not groups of this merge, by each address and
/// each host key (hostKey) they hold.
struct EarlierEntries {
  std::unordered_map<std::string_view, std::vector<std::string_view>> byAddress;
  std::unordered_map<std::string, std::vector<std::string_view>> byHost;
};

EarlierEntries earlierEntries(const TrackedDevices& tracked, const Groups& groups);

/// The host map's and the "host:" keys' form of a host name: lower case, NFC.
std::string hostKey(std::string_view host);

inline constexpr std::size_t kListLimit = 12;
inline constexpr std::size_t kAddressLimit = 20;
inline constexpr double kIdentityHold = 42;
inline constexpr double kRecentlySeen = 29;

/// The set of the texts without the empty text, compared and sorted by the
/// code points of their canonical form (NFC), the first `limit` of them. Of
/// texts equal in canonical form, the first one handed over is kept.
/// Reorders `values`.
std::vector<std::string> list(std::span<std::string_view> values, std::size_t limit = kListLimit);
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

/// Buffers the row step reuses from group to group, so that building a row
/// allocates only what the row keeps.
struct RowScratch {
  std::vector<const Observation*> observations;
  std::vector<AddressKey> addresses;
  std::vector<const Advertisement*> pooled;
  AdvertisementRefs ads;
  std::vector<std::string_view> values;
  std::string candidate;
};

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
  std::set<std::string, std::less<>>& takenOver;
  RowScratch& scratch;
};

/// Builds the row of one group and stores it as `tracked[key]`.
void updateDevice(const std::string& key, const std::vector<std::string_view>& addresses,
                  MergeContext& context);

/// The computer's user-visible name, or absent when it has none.
std::optional<std::string> localizedHostName();

}  // namespace veltrane
