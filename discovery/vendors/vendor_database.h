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

class MappedFile;

/// Registered prefixes (6, 7 or 9 upper-case hexadecimal digits) and their
/// organisations' names, kept in ascending byte order of the prefix. A plain
/// value; lookups never allocate. Either a table of its own, or the record
/// lines of a compact file in canonical form, read in place.
class VendorOwners {
 public:
  struct Entry {
    std::string_view prefix;
    std::string_view name;
    bool operator==(const Entry&) const = default;
  };

  VendorOwners() = default;
  /// For fixtures; a later entry for the same prefix replaces an earlier one.
  VendorOwners(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  /// REQUIRES: `lines` are the offsets of the file's record lines, each an
  /// upper-case prefix, a tab and a name that needs no cleaning, in strictly
  /// ascending prefix order.
  static VendorOwners inPlace(std::shared_ptr<const MappedFile> file, std::vector<uint32_t> lines);

  std::size_t size() const { return file_ ? lines_.size() : slots_.size(); }
  bool empty() const { return size() == 0; }
  /// The name registered for exactly this prefix, or absent.
  std::optional<std::string_view> find(std::string_view prefix) const;

  /// Entries in ascending prefix order.
  std::vector<Entry> entries() const;

  bool operator==(const VendorOwners& other) const;

  /// Collects entries in any order, then sorts them once.
  class Builder {
   public:
    /// Room for this many entries and name bytes, so building never regrows.
    void reserve(std::size_t entries, std::size_t nameBytes);
    /// REQUIRES: prefix of at most 9 bytes.
    void add(std::string_view prefix, std::string_view name);
    /// The last entry added for a prefix wins.
    VendorOwners keepingLast() &&;
    /// Absent when some prefix was added twice.
    std::optional<VendorOwners> refusingDuplicates() &&;

   private:
    friend class VendorOwners;
    struct Slot {
      uint32_t nameOffset;
      uint32_t nameLength;
      char prefix[9];
      uint8_t prefixLength;
      std::string_view prefixText() const { return {prefix, prefixLength}; }
    };
    static bool byPrefix(const Slot& a, const Slot& b) { return a.prefixText() < b.prefixText(); }
    std::vector<Slot> slots_;
    std::string names_;
  };

 private:
  using Slot = Builder::Slot;
  std::string_view nameOf(const Slot& slot) const { return {names_.data() + slot.nameOffset, slot.nameLength}; }

  std::string_view prefixAt(uint32_t line) const;
  std::string_view nameAt(uint32_t line) const;

  std::vector<Slot> slots_;
  std::string names_;
  std::shared_ptr<const MappedFile> file_;
  std::vector<uint32_t> lines_;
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
  /// "00:1B:63:0A:BB:CC"), or empty text when unknown. The view lives as long
  /// as this database.
  std::string_view vendorFor(std::string_view hardware) const&;
  std::string_view vendorFor(std::string_view hardware) const&& = delete;
};

}  // namespace veltrane
