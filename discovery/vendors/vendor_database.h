// The MAC vendor registry: the compact file, its shipped and cached copies,
// the lookup of a hardware address, and the update from the public registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "discovery/cli/expected.h"
#include "discovery/cli/records.h"

namespace veltrane {

/// The error of the whole vendor registry; each case has one fixed message.
struct VendorError {
  enum Case { download, checksum, format, older, storage };
  Case value;

  std::string description() const;
  bool operator==(const VendorError&) const = default;
};

/// Registered prefixes (6, 7 or 9 upper-case hexadecimal digits) and their
/// organisations' names, kept in ascending byte order of the prefix. A plain
/// value that owns everything it answers from, so nothing that happens to a
/// file afterwards can change or end its answers.
/// Kept small, since a scan holds it throughout: prefixes as differences from
/// the one before, in blocks of 64 found by binary search; each distinct name
/// once, its most common words in one or two bytes. A lookup decodes at most
/// one block.
class VendorOwners {
 public:
  struct Entry {
    std::string prefix;
    std::string name;
    bool operator==(const Entry&) const = default;
  };

  VendorOwners() = default;
  /// For fixtures; a later entry for the same prefix replaces an earlier one.
  VendorOwners(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The name registered for exactly this prefix, or absent.
  std::optional<std::string> find(std::string_view prefix) const;

  /// Entries in ascending prefix order.
  std::vector<Entry> entries() const;

  bool operator==(const VendorOwners& other) const;

  /// Collects entries in any order; entries that come in ascending order
  /// (as in every file `compact` writes) are kept as they come.
  class Builder {
   public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    /// Room for about this many entries and name bytes, so that building
    /// seldom regrows.
    void reserve(std::size_t entries, std::size_t nameBytes);
    /// False, and nothing added, unless the prefix is 6, 7 or 9 upper-case
    /// hexadecimal digits. REQUIRES: fewer than 16 MiB of names in all.
    bool add(std::string_view prefix, std::string_view name);
    /// The last entry added for a prefix wins.
    VendorOwners keepingLast() &&;
    /// Absent when some prefix was added twice.
    std::optional<VendorOwners> refusingDuplicates() &&;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  /// Checks entries as a Builder would take them, keeping none: enough to
  /// count them while they come in ascending order, as in every file
  /// `compact` writes.
  class Tally {
   public:
    /// As Builder::add.
    bool add(std::string_view prefix, std::string_view name);
    /// The size refusingDuplicates() would give; absent when the entries did
    /// not all come in ascending order, which only a Builder can sort out.
    std::optional<std::size_t> ascendingCount() const;

   private:
    uint64_t previous_ = 0;
    std::size_t count_ = 0;
    bool ascending_ = true;
  };

 private:
  struct Block {
    uint64_t first;   // the key of its first entry
    uint32_t stream;  // where its entries begin in stream_
    uint32_t names;   // where the first name it introduces begins in names_
  };
  class Decoder;

  std::vector<Block> blocks_;
  std::string stream_;  // entries, block after block
  std::string names_;   // encoded names, each ended by a NUL
  std::size_t size_ = 0;
};

/// The result of a successful "vendor-update".
struct VendorUpdate {
  std::string message;
  VendorInfo info;

  static constexpr std::string_view updated = "The vendor database was updated.";
  static constexpr std::string_view current = "The vendor database is current.";

  bool operator==(const VendorUpdate&) const = default;
};

void to_json(nlohmann::json& j, const VendorUpdate& value);

/// Where the two copies of the registry live. `current()` is this user's and
/// this executable's; tests and tools pass their own.
struct VendorLocations {
  std::filesystem::path bundled;
  std::optional<std::filesystem::path> cache;

  static VendorLocations current();
};

/// Where an update downloads from, and which certificate authorities it
/// trusts (absent: the system's store). `build()` gives the build settings.
struct VendorSource {
  std::string origin;
  std::optional<std::filesystem::path> certificateAuthorities;

  static VendorSource build();
};

/// A loaded registry; plain value, immutable once built.
struct VendorDatabase {
  VendorOwners owners;
  VendorInfo info;  // info.count == owners.size()

  bool operator==(const VendorDatabase&) const = default;

  /// Files above this size are refused before they are read or parsed.
  static constexpr std::size_t maximumFileSize = 8'000'000;
  /// A usable registry holds at least this many prefixes. Fuzzing builds
  /// accept small registries so that short inputs reach the writer and the
  /// update's later steps.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  static constexpr std::size_t minimumCount = 2;
#else
  static constexpr std::size_t minimumCount = 10'000;
#endif

  /// Base download location of the public registry (a build setting).
  static std::string_view origin();
  /// "VeltraneMACVendors.txt".
  static std::string_view filename();
  /// The shipped copy, beside the folder that holds the executable.
  static std::filesystem::path bundled();
  /// The cached copy in the user's data folder; absent when there is none.
  static std::optional<std::filesystem::path> cache();

  /// Never fails: the empty registry when neither copy is usable.
  static VendorDatabase installed();
  static VendorDatabase installed(const VendorLocations& locations);
  /// installed().info, with the same checks of both copies, without keeping
  /// their entries: for the commands that print no more than that.
  static VendorInfo installedInfo();
  static VendorInfo installedInfo(const VendorLocations& locations);

  /// Reads the compact format.
  static Expected<VendorDatabase, VendorError> load(std::string_view bytes);
  /// Turns a public manuf file into the compact format.
  static Expected<std::string, VendorError> compact(std::string_view manuf,
                                                    std::optional<double> sourceDate,
                                                    std::optional<double> downloadedAt);

  /// Downloads, verifies and installs a fresh cached copy. Blocks until done.
  static Expected<VendorUpdate, VendorError> update();
  static Expected<VendorUpdate, VendorError> update(const VendorSource& source,
                                                    const VendorLocations& locations);

  /// The organisation's name for a canonical hardware address (for example
  /// "00:1B:63:0A:BB:CC"), or empty text when unknown.
  std::string vendorFor(std::string_view hardware) const;
};

}  // namespace veltrane
