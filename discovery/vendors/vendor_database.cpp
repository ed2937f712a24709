// The compact registry file: its reader, its writer, the choice between the
// shipped and the cached copy, and the lookup of a hardware address.
#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_hex.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "discovery/net/text.h"
#include "discovery/vendors/vendor_files.h"
#include "discovery/vendors/vendor_origin.h"

#ifndef VELTRANE_VENDOR_ORIGIN
#error "VELTRANE_VENDOR_ORIGIN must be defined by the build"
#endif

namespace veltrane {
namespace {

constexpr std::string_view kHeaderLine = "# Veltrane vendor registrations v1\n";
constexpr std::string_view kPublished = "# Published: ";
constexpr std::string_view kDownloaded = "# Downloaded: ";

Unexpected<VendorError> fail(VendorError::Case value) { return unexpected(VendorError{value}); }

// Nearly all registry text is printable ASCII. For such text the shared
// helpers reduce to the identity (displayText) and to a split at line feeds
// (splitLines); both shortcuts below hand every other text to the helpers.
//
// Whole-text tests eight bytes at a time, so that they stay cheap on the 1.4
// million bytes of an installed copy. A byte below 0x20 or above 0x7E (also
// any byte of a longer UTF-8 sequence) sets the high bit of its lane here.
constexpr uint64_t kLanes = 0x0101010101010101ull;

uint64_t outsidePrintable(uint64_t word) {
  const uint64_t below = (word - kLanes * 0x20) & ~word;
  const uint64_t above = (word + kLanes * 0x01) | word;
  return (below | above) & (kLanes * 0x80);
}

bool isPrintableASCII(char c) { return c >= 0x20 && c <= 0x7E; }

bool isAllPrintableASCII(std::string_view text) {
  std::size_t at = 0;
  uint64_t outside = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    outside |= outsidePrintable(word);
  }
  bool all = outside == 0;
  for (; at < text.size(); ++at) all &= isPrintableASCII(text[at]);
  return all;
}

bool isPlainLine(std::string_view text) {
  std::size_t at = 0;
  uint64_t outside = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    // Tabs are let through as spaces. A lane is a tab when it is zero after
    // the exclusive or; this test of zero lanes carries nothing across lanes.
    const uint64_t tabs = word ^ (kLanes * '\t');
    const uint64_t low = kLanes * 0x7F;
    const uint64_t tabLanes = (~(((tabs & low) + low) | tabs) & (kLanes * 0x80)) >> 7;
    outside |= outsidePrintable(word | tabLanes * 0x20);
  }
  bool all = outside == 0;
  for (; at < text.size(); ++at) all &= isPrintableASCII(text[at]) || text[at] == '\t';
  return all;
}

/// The first byte from `at` that is not printable ASCII, or `end`.
const char* firstOutsidePrintable(const char* at, const char* end) {
  for (; end - at >= 8; at += 8) {
    // Loaded with the first byte lowest, whatever the machine's byte order:
    // of the lanes marked, the lowest is then the first byte outside, since
    // what carries or borrows from one lane to the next comes from a marked
    // lane below it.
    uint64_t word;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    if (const uint64_t outside = outsidePrintable(word)) return at + std::countr_zero(outside) / 8;
  }
  while (at < end && isPrintableASCII(*at)) ++at;
  return at;
}

/// A name that cleaning leaves as it is: printable ASCII without spaces at
/// its ends, at most 140 characters.
bool isCleanPlainName(std::string_view name) {
  return !name.empty() && name.size() <= 140 && name.front() != ' ' && name.back() != ' ' &&
         isAllPrintableASCII(name);
}

/// The cleaned name: the text itself when plain, else what displayText makes
/// of it, kept in `storage`.
std::string_view cleanName(std::string_view name, std::string& storage) {
  if (isCleanPlainName(name)) return name;
  storage = displayText(name);
  return storage;
}

// A line feed always separates lines, so the text is cut at each one and only
// a piece holding some other byte goes through the shared line splitting.
// This yields the same lines as splitLines of the whole text, without a copy
// of it or of any piece: one 8 MB piece of short lines held as strings would
// cost 32 bytes a line.
template <class Visit>
bool forEachLineOfPiece(std::string_view piece, Visit visit) {
  if (isPlainLine(piece)) return piece.empty() || visit(piece);
  return forEachLine(piece, visit);
}

template <class Visit>
bool forEachRegistryLine(std::string_view text, Visit visit) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (!forEachLineOfPiece(text.substr(start, end - start), visit)) return false;
    start = end + 1;
  }
  return true;
}

bool isHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

// Group (0x01) and locally administered (0x02) prefixes name no organisation.
bool isRegistrable(std::string_view prefix) {
  const auto byte = leadingHexByte(prefix);
  return byte && (*byte & 0x03) == 0;
}

/// An upper-case copy of a prefix (at most 9 characters), without allocating.
class UpperPrefix {
 public:
  explicit UpperPrefix(std::string_view text) : length_(std::min(text.size(), sizeof text_)) {
    for (std::size_t i = 0; i < length_; ++i) {
      const char c = text[i];
      text_[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[9];
  std::size_t length_;
};

/// The whole text read as a finite decimal number; absent for anything else.
std::optional<double> decimalNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

/// The time as written in the file: whole seconds, the fraction dropped.
/// Absent for a time that no 64-bit count of seconds can hold.
std::optional<std::string> wholeSeconds(double time) {
  if (!std::isfinite(time) || time <= -9.2e18 || time >= 9.2e18) return std::nullopt;
  return std::to_string(static_cast<int64_t>(std::trunc(time)));
}

/// Reads a compact file piece by piece, never holding the whole text: what
/// `load` does for bytes in memory, and the installed copies' reader. A piece
/// between two line feeds is never split, so each is checked and cut into
/// lines exactly as the whole text would be. Each entry goes to `Entries`: a
/// VendorOwners::Builder, or a VendorOwners::Tally that only counts.
template <class Entries>
class CompactReader {
 public:
  /// `sizeHint`: about how many bytes will come.
  explicit CompactReader(std::size_t sizeHint) {
    // A registry line is some 30 bytes, 22 of them the name. Room reserved
    // and never written costs no memory.
    if constexpr (std::is_same_v<Entries, VendorOwners::Builder>) {
      entries_.reserve(sizeHint / 30 + 16, sizeHint / 4 * 3 + 64);
    }
  }

  void feed(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    total_ += bytes.size();
    if (total_ > VendorDatabase::maximumFileSize) {
      failed_ = true;
      return;
    }
    endsWithLineFeed_ = bytes.back() == '\n';
    while (!bytes.empty() && !failed_) {
      if (started_ && pending_.empty()) {
        bytes.remove_prefix(recordsAsWritten(bytes));
        if (bytes.empty()) return;
      }
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      if (pending_.empty()) {
        piece(bytes.substr(0, end), true);
      } else {
        pending_.append(bytes.substr(0, end));
        piece(pending_, true);
        pending_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
  }

  /// Whether the last byte fed was a line feed, as in every file `compact` writes.
  bool endsWithLineFeed() const { return endsWithLineFeed_; }

  /// After the last piece: whether the text is a usable file, its entries
  /// aside, which are then in entries().
  bool finish() {
    if (!failed_ && !pending_.empty()) piece(pending_, false);
    pending_.clear();
    return !failed_ && started_;
  }

  Entries& entries() { return entries_; }

  /// The dates read and the count given.
  VendorInfo info(std::size_t count) const { return {published_, downloaded_, static_cast<int64_t>(count)}; }

 private:
  /// One piece between line feeds; `terminated` when a line feed ended it.
  void piece(std::string_view text, bool terminated) {
    if (!started_) {
      // The file begins with the header line and its line feed.
      started_ = terminated && text == kHeaderLine.substr(0, kHeaderLine.size() - 1);
      failed_ = !started_;
      return;
    }
    // Valid UTF-8 as a whole is valid UTF-8 in every piece: a line feed is
    // never part of a longer sequence.
    if (!isPlainLine(text) && !isValidUTF8(text)) {
      failed_ = true;
      return;
    }
    failed_ = !forEachLineOfPiece(text, [this](std::string_view l) { return line(l); });
  }

  /// Takes the record lines at the start of `bytes` that are as `compact`
  /// writes them, each ended by its line feed; returns the bytes they took.
  std::size_t recordsAsWritten(std::string_view bytes) {
    const char* const end = bytes.data() + bytes.size();
    const char* at = bytes.data();
    while (const char* next = recordAsWritten(at, end)) at = next;
    return static_cast<std::size_t>(at - bytes.data());
  }

  /// A record line as `compact` writes it, taken in one pass: an upper-case
  /// registrable prefix, one tab and a name that cleaning leaves as it is,
  /// then a line feed before `end`. Such a line is all one line, and the
  /// general reading would make the same entry of it. Returns where the next
  /// line begins, or null (and nothing is taken) for any other line.
  const char* recordAsWritten(const char* at, const char* end) {
    // Hexadecimal digits hold no tab, so the prefix ends at the first tab;
    // add() refuses any prefix that is not all upper-case digits.
    const std::size_t left = static_cast<std::size_t>(end - at);
    std::size_t digits = 0;
    if (left > 8 && at[6] == '\t') {
      digits = 6;
    } else if (left > 9 && at[7] == '\t') {
      digits = 7;
    } else if (left > 11 && at[9] == '\t') {
      digits = 9;
    } else {
      return nullptr;
    }
    // The group and local bits of the first byte are the low bits of its second digit.
    if ((upperHexValue(at[1]) & 0x03) != 0) return nullptr;
    const char* const name = at + digits + 1;
    const char* const stop = firstOutsidePrintable(name, end);
    if (stop == end || *stop != '\n') return nullptr;
    const std::string_view text(name, static_cast<std::size_t>(stop - name));
    if (text.empty() || text.size() > 140 || text.front() == ' ' || text.back() == ' ') return nullptr;
    if (!entries_.add(std::string_view(at, digits), text)) return nullptr;
    return stop + 1;
  }

  bool line(std::string_view line) {
    if (line.starts_with(kPublished)) {
      published_ = decimalNumber(line.substr(kPublished.size()));
      return true;
    }
    if (line.starts_with(kDownloaded)) {
      downloaded_ = decimalNumber(line.substr(kDownloaded.size()));
      return true;
    }
    if (line.starts_with("#")) return true;

    const std::size_t start = std::min(line.find_first_not_of('\t'), line.size());
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return false;
    const std::string_view prefix = line.substr(start, tab - start);
    const std::string_view rawName = line.substr(tab + 1);
    if (prefix.empty() || rawName.empty()) return false;
    if (prefix.size() != 6 && prefix.size() != 7 && prefix.size() != 9) return false;
    if (!isHexDigits(prefix) || !isRegistrable(prefix)) return false;
    const std::string_view name = cleanName(rawName, cleaned_);
    if (name.empty()) return false;
    return entries_.add(UpperPrefix(prefix).view(), name);
  }

  Entries entries_;
  std::string pending_;  // the bytes after the last line feed so far
  std::string cleaned_;
  std::size_t total_ = 0;
  std::optional<double> published_;
  std::optional<double> downloaded_;
  bool started_ = false;
  bool failed_ = false;
  bool endsWithLineFeed_ = false;
};

Expected<VendorDatabase, VendorError> databaseOf(CompactReader<VendorOwners::Builder>& reader) {
  if (!reader.finish()) return fail(VendorError::format);
  auto unique = std::move(reader.entries()).refusingDuplicates();
  if (!unique || unique->size() < VendorDatabase::minimumCount) return fail(VendorError::format);
  VendorDatabase database;
  database.info = reader.info(unique->size());
  database.owners = std::move(*unique);
  return database;
}

// A copy that changed while it was read is read again; one that keeps
// changing counts as unusable this time.
constexpr int kReadAttempts = 3;

/// The reader after it has read the whole file at `path` as it stood at one
/// moment; absent when the file is unusable.
template <class Entries>
std::optional<CompactReader<Entries>> readWhole(const std::filesystem::path& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  const std::size_t hint = size == static_cast<std::uintmax_t>(-1) ? 0 : std::min<std::uintmax_t>(size, VendorDatabase::maximumFileSize);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    std::optional<CompactReader<Entries>> reader(std::in_place, hint);
    const WholeRead read = readWholeFile(path, VendorDatabase::maximumFileSize,
                                         [&](std::string_view piece) { reader->feed(piece); });
    if (read == WholeRead::unusable) return std::nullopt;
    if (read == WholeRead::changed) continue;
    // `compact` ends every file with a line feed; a copy without one was cut
    // short by a writer that has not finished.
    if (!reader->endsWithLineFeed()) return std::nullopt;
    return reader;
  }
  return std::nullopt;
}

std::optional<VendorDatabase> readRegistry(const std::filesystem::path& path) {
  auto reader = readWhole<VendorOwners::Builder>(path);
  if (!reader) return std::nullopt;
  auto database = databaseOf(*reader);
  if (!database) return std::nullopt;
  return std::move(*database);
}

/// readRegistry(path)->info, without keeping the entries.
std::optional<VendorInfo> readRegistryInfo(const std::filesystem::path& path) {
  auto reader = readWhole<VendorOwners::Tally>(path);
  if (!reader || !reader->finish()) return std::nullopt;
  const auto count = reader->entries().ascendingCount();
  // Only a copy in ascending order can be told free of duplicates by
  // counting; any other (never one that `compact` wrote) is read in full.
  if (!count) {
    const auto database = readRegistry(path);
    if (!database) return std::nullopt;
    return database->info;
  }
  if (*count < VendorDatabase::minimumCount) return std::nullopt;
  return reader->info(*count);
}

const VendorInfo& infoOf(const VendorDatabase& copy) { return copy.info; }
const VendorInfo& infoOf(const VendorInfo& copy) { return copy; }

/// Of a registry or of its VendorInfo alone.
template <class Copy>
Copy chooseInstalled(std::optional<Copy> shipped, std::optional<Copy> cached) {
  if (!shipped && !cached) return Copy{};
  if (!cached) return std::move(*shipped);
  if (!shipped) return std::move(*cached);
  const VendorInfo& fromCache = infoOf(*cached);
  const bool cacheUndated = !fromCache.sourceDate && !fromCache.downloadedAt;
  const bool shippedNewer = fromCache.sourceDate && infoOf(*shipped).sourceDate.value_or(0) > *fromCache.sourceDate;
  if (cacheUndated || shippedNewer) return std::move(*shipped);
  return std::move(*cached);
}

}  // namespace

// --- VendorError ---------------------------------------------------------

std::string VendorError::description() const {
  switch (value) {
    case download:
      return "The public vendor database could not be downloaded. Check your connection and try again.";
    case checksum:
      return "The download didn\u2019t match the source checksum. Try again in a moment.";
    case format:
      return "The download wasn\u2019t a complete vendor database. The existing database is still available.";
    case older:
      return "The source returned an older database. The existing database is still available.";
    case storage:
      return "Veltrane couldn\u2019t save the vendor database in Application Support.";
  }
  return {};
}

// --- VendorUpdate ----------------------------------------------------------

void to_json(nlohmann::json& j, const VendorUpdate& value) {
  j = {{"message", value.message}, {"info", value.info}};
}

// --- Locations -------------------------------------------------------------

std::string_view VendorDatabase::origin() { return VELTRANE_VENDOR_ORIGIN; }

std::string_view VendorDatabase::filename() { return "VeltraneMACVendors.txt"; }

std::filesystem::path VendorDatabase::bundled() {
  const auto executable = executablePath();
  if (!executable) return {};
  return executable->lexically_normal().parent_path().parent_path() / filename();
}

std::optional<std::filesystem::path> VendorDatabase::cache() {
  const auto data = userDataDirectory();
  if (!data) return std::nullopt;
  return *data / "Orvell Software" / "Veltrane" / "Local Devices" / filename();
}

VendorLocations VendorLocations::current() { return {VendorDatabase::bundled(), VendorDatabase::cache()}; }

VendorSource VendorSource::build() { return {std::string(VendorDatabase::origin()), std::nullopt}; }

// --- installed, load, compact, vendorFor -------------------------------------

VendorDatabase VendorDatabase::installed() { return installed(VendorLocations::current()); }

VendorDatabase VendorDatabase::installed(const VendorLocations& locations) {
  auto shipped = readRegistry(locations.bundled);
  std::optional<VendorDatabase> cached;
  if (locations.cache) cached = readRegistry(*locations.cache);
  return chooseInstalled(std::move(shipped), std::move(cached));
}

VendorInfo VendorDatabase::installedInfo() { return installedInfo(VendorLocations::current()); }

VendorInfo VendorDatabase::installedInfo(const VendorLocations& locations) {
  auto shipped = readRegistryInfo(locations.bundled);
  std::optional<VendorInfo> cached;
  if (locations.cache) cached = readRegistryInfo(*locations.cache);
  return chooseInstalled(std::move(shipped), std::move(cached));
}

Expected<VendorDatabase, VendorError> VendorDatabase::load(std::string_view bytes) {
  if (bytes.size() > maximumFileSize) return fail(VendorError::format);
  CompactReader<VendorOwners::Builder> reader(bytes.size());
  reader.feed(bytes);
  return databaseOf(reader);
}

Expected<std::string, VendorError> VendorDatabase::compact(std::string_view manuf,
                                                           std::optional<double> sourceDate,
                                                           std::optional<double> downloadedAt) {
  if (manuf.size() > maximumFileSize || !isValidUTF8(manuf)) return fail(VendorError::format);
  if (!manuf.starts_with(generatorBanner(origin()))) return fail(VendorError::format);

  VendorOwners::Builder owners;
  owners.reserve(manuf.size() / 40 + 16, manuf.size() / 4 + 64);
  std::string cleaned;
  forEachRegistryLine(manuf, [&](std::string_view line) {
    if (line.starts_with("#")) return true;
    // Only the first two tabs split; the third field keeps any further tabs.
    const std::size_t firstTab = line.find('\t');
    if (firstTab == std::string_view::npos) return true;
    const std::size_t secondTab = line.find('\t', firstTab + 1);
    if (secondTab == std::string_view::npos) return true;
    const std::string_view addressField = line.substr(0, firstTab);
    const std::string_view organisation = line.substr(secondTab + 1);

    // The field's pieces at "/" are read in place: a field of many slashes
    // would otherwise become as many strings (an 8 MB one, 256 MB of them).
    const std::size_t slash = addressField.find('/');
    const std::string_view address = addressField.substr(0, slash);
    int bits = 24;
    if (slash != std::string_view::npos) {
      const std::string_view length = addressField.substr(slash + 1);
      if (length.find('/') != std::string_view::npos) return true;
      const char* end = length.data() + length.size();
      const auto [stop, error] = std::from_chars(length.data(), end, bits);
      if (length.empty() || error != std::errc{} || stop != end) return true;
      if (bits != 24 && bits != 28 && bits != 36) return true;
    }
    if (address.size() != 12 || !isHexDigits(address) || !isRegistrable(address)) return true;
    const std::string_view name = cleanName(organisation, cleaned);
    if (name.empty()) return true;
    owners.add(UpperPrefix(std::string_view(address).substr(0, static_cast<std::size_t>(bits / 4))).view(), name);
    return true;
  });
  const VendorOwners entries = std::move(owners).keepingLast();
  if (entries.size() < minimumCount) return fail(VendorError::format);

  std::string out;
  out.reserve(manuf.size() / 2);
  out += kHeaderLine;
  out += "# Source: " + appendingPathComponent(origin(), "manuf.txt") + " (CC0 1.0)\n";
  if (sourceDate) {
    if (auto seconds = wholeSeconds(*sourceDate)) out += std::string(kPublished) + *seconds + "\n";
  }
  if (downloadedAt) {
    if (auto seconds = wholeSeconds(*downloadedAt)) out += std::string(kDownloaded) + *seconds + "\n";
  }
  for (const auto& [prefix, name] : entries.entries()) {
    out += prefix;
    out += '\t';
    out += name;
    out += '\n';
  }
  return out;
}

std::string VendorDatabase::vendorFor(std::string_view hardware) const {
  std::array<char, 12> digits{};
  std::size_t count = 0;
  for (char c : hardware) {
    if (c == ':') continue;
    if (count == digits.size()) return {};
    digits[count++] = c;
  }
  if (count != digits.size()) return {};
  const std::string_view address(digits.data(), digits.size());
  const auto first = leadingHexByte(address);
  if (!first || (*first & 0x02) != 0) return {};
  for (const std::size_t length : {9, 7, 6}) {
    if (auto name = owners.find(address.substr(0, length))) return std::move(*name);
  }
  return {};
}

}  // namespace veltrane
