// The compact registry file: its reader, its writer, the choice between the
// shipped and the cached copy, and the lookup of a hardware address.
#include "discovery/vendors/vendor_database.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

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

constexpr std::array<int8_t, 256> kUpperHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) values[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return values;
}();

int upperHexValue(char c) { return kUpperHexValues[static_cast<unsigned char>(c)]; }

// An entry packs its prefix into the upper 40 bits: the digits padded to
// nine, then the length. Comparing packed prefixes orders them as the byte
// order of their texts does (a shorter prefix before the longer ones that
// begin with it). The lower 24 bits hold where the name starts.
constexpr int kNameBits = 24;
constexpr uint64_t kNameMask = (uint64_t{1} << kNameBits) - 1;

std::optional<uint64_t> packedPrefix(std::string_view prefix) {
  if (prefix.size() != 6 && prefix.size() != 7 && prefix.size() != 9) return std::nullopt;
  uint64_t digits = 0;
  int invalid = 0;
  for (char c : prefix) {
    const int value = upperHexValue(c);
    invalid |= value;
    digits = digits << 4 | static_cast<uint64_t>(value & 0xF);
  }
  if (invalid < 0) return std::nullopt;
  digits <<= 4 * (9 - prefix.size());
  return digits << 4 | prefix.size();
}

uint64_t prefixOf(uint64_t entry) { return entry >> kNameBits; }

std::string prefixText(uint64_t packed) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto length = static_cast<std::size_t>(packed & 0xF);
  const uint64_t digits = packed >> 4;
  std::string text(length, '0');
  for (std::size_t i = 0; i < length; ++i) text[i] = kDigits[(digits >> (4 * (8 - i))) & 0xF];
  return text;
}

/// Reads a compact file piece by piece, never holding the whole text: what
/// `load` does for bytes in memory, and the installed copies' reader. A piece
/// between two line feeds is never split, so each is checked and cut into
/// lines exactly as the whole text would be.
class CompactReader {
 public:
  /// `sizeHint`: about how many bytes will come.
  explicit CompactReader(std::size_t sizeHint) {
    // A registry line is some 30 bytes, 22 of them the name, and names shared
    // by several prefixes are kept once: half the file or a little more.
    // Room reserved and never written costs no memory.
    owners_.reserve(sizeHint / 30 + 16, sizeHint / 8 * 5 + 64);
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

  Expected<VendorDatabase, VendorError> finish() && {
    if (!failed_ && !pending_.empty()) piece(pending_, false);
    if (failed_ || !started_) return fail(VendorError::format);
    auto unique = std::move(owners_).refusingDuplicates();
    if (!unique || unique->size() < VendorDatabase::minimumCount) return fail(VendorError::format);
    VendorDatabase database;
    database.info = {published_, downloaded_, static_cast<int64_t>(unique->size())};
    database.owners = std::move(*unique);
    return database;
  }

 private:
  /// One piece between line feeds; `terminated` when a line feed ended it.
  void piece(std::string_view text, bool terminated) {
    if (!started_) {
      // The file begins with the header line and its line feed.
      started_ = terminated && text == kHeaderLine.substr(0, kHeaderLine.size() - 1);
      failed_ = !started_;
      return;
    }
    if (canonicalRecord(text)) return;
    // Valid UTF-8 as a whole is valid UTF-8 in every piece: a line feed is
    // never part of a longer sequence.
    if (!isPlainLine(text) && !isValidUTF8(text)) {
      failed_ = true;
      return;
    }
    failed_ = !forEachLineOfPiece(text, [this](std::string_view l) { return line(l); });
  }

  /// A record line as `compact` writes it, taken in one pass: an upper-case
  /// registrable prefix, one tab and a name that cleaning leaves as it is.
  /// Such a line is all one line, and the general reading below would make
  /// the same entry of it. False for any other line, which is left to that.
  bool canonicalRecord(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 9 && upperHexValue(text[digits]) >= 0) ++digits;
    if (digits != 6 && digits != 7 && digits != 9) return false;
    if (digits == text.size() || text[digits] != '\t') return false;
    // The group and local bits of the first byte are the low bits of its second digit.
    if ((upperHexValue(text[1]) & 0x03) != 0) return false;
    const std::string_view name = text.substr(digits + 1);
    if (!isCleanPlainName(name)) return false;
    owners_.add(text.substr(0, digits), name);
    return true;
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
    owners_.add(UpperPrefix(prefix).view(), name);
    return true;
  }

  VendorOwners::Builder owners_;
  std::string pending_;  // the bytes after the last line feed so far
  std::string cleaned_;
  std::size_t total_ = 0;
  std::optional<double> published_;
  std::optional<double> downloaded_;
  bool started_ = false;
  bool failed_ = false;
  bool endsWithLineFeed_ = false;
};

// A copy that changed while it was read is read again; one that keeps
// changing counts as unusable this time.
constexpr int kReadAttempts = 3;

std::optional<VendorDatabase> readRegistry(const std::filesystem::path& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  const std::size_t hint = size == static_cast<std::uintmax_t>(-1) ? 0 : std::min<std::uintmax_t>(size, VendorDatabase::maximumFileSize);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    CompactReader reader(hint);
    const WholeRead read = readWholeFile(path, VendorDatabase::maximumFileSize,
                                         [&](std::string_view piece) { reader.feed(piece); });
    if (read == WholeRead::unusable) return std::nullopt;
    if (read == WholeRead::changed) continue;
    // `compact` ends every file with a line feed; a copy without one was cut
    // short by a writer that has not finished.
    if (!reader.endsWithLineFeed()) return std::nullopt;
    auto database = std::move(reader).finish();
    if (!database) return std::nullopt;
    return std::move(*database);
  }
  return std::nullopt;
}

VendorDatabase chooseInstalled(std::optional<VendorDatabase> shipped, std::optional<VendorDatabase> cached) {
  if (!shipped && !cached) return VendorDatabase{};
  if (!cached) return std::move(*shipped);
  if (!shipped) return std::move(*cached);
  const VendorInfo& fromCache = cached->info;
  const bool cacheUndated = !fromCache.sourceDate && !fromCache.downloadedAt;
  const bool shippedNewer = fromCache.sourceDate && shipped->info.sourceDate.value_or(0) > *fromCache.sourceDate;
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

// --- VendorOwners ----------------------------------------------------------

VendorOwners::VendorOwners(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  Builder builder;
  for (const auto& [prefix, name] : entries) builder.add(prefix, name);
  *this = std::move(builder).keepingLast();
}

std::string_view VendorOwners::nameOf(uint64_t entry) const {
  const auto offset = static_cast<std::size_t>(entry & kNameMask);
  const std::string_view rest = std::string_view(names_).substr(offset);
  return rest.substr(0, rest.find('\n'));
}

std::optional<std::string_view> VendorOwners::find(std::string_view prefix) const {
  const auto packed = packedPrefix(prefix);
  if (!packed) return std::nullopt;
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), *packed,
                                   [](uint64_t entry, uint64_t key) { return prefixOf(entry) < key; });
  if (at == entries_.end() || prefixOf(*at) != *packed) return std::nullopt;
  return nameOf(*at);
}

std::vector<VendorOwners::Entry> VendorOwners::entries() const {
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (uint64_t entry : entries_) out.push_back({prefixText(prefixOf(entry)), nameOf(entry)});
  return out;
}

bool VendorOwners::operator==(const VendorOwners& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (prefixOf(entries_[i]) != prefixOf(other.entries_[i])) return false;
    if (nameOf(entries_[i]) != other.nameOf(other.entries_[i])) return false;
  }
  return true;
}

namespace {

// A name's place in the table of stored names: eight bytes at a time,
// multiplied and folded; names are short, and the table only needs them
// spread.
uint64_t nameHash(std::string_view name) {
  const auto word = [&](std::size_t at) {
    uint64_t value;
    std::memcpy(&value, name.data() + at, 8);
    return value;
  };
  uint64_t hash = name.size() * 0x9E3779B97F4A7C15ull;
  if (name.size() < 8) {
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  } else {
    for (std::size_t at = 0; at + 8 < name.size(); at += 8) {
      hash = (hash ^ word(at)) * 0xBF58476D1CE4E5B9ull;
      hash ^= hash >> 31;
    }
    // The last eight bytes, overlapping the word before when the name is
    // not a multiple of eight long.
    hash ^= word(name.size() - 8);
  }
  hash *= 0x94D049BB133111EBull;
  return hash ^ (hash >> 29);
}

}  // namespace

// Names are kept once through a small direct-mapped table of the names
// stored last: it stays in the processor's cache while the usual names
// (Apple, Cisco, Huawei: a thousand prefixes each) keep their slots. For the
// installed registry it keeps 722 KB of names where a table of every name
// would keep 676 KB, and storing them all would take 1,065 KB.
constexpr std::size_t kNameSlots = 8192;

void VendorOwners::Builder::reserve(std::size_t entries, std::size_t nameBytes) {
  entries_.reserve(entries);
  names_.reserve(nameBytes);
  std::size_t slots = 64;
  while (slots < entries * 2 && slots < kNameSlots) slots *= 2;
  if (slots > index_.size()) index_.assign(slots, 0);
}

uint32_t VendorOwners::Builder::storedName(std::string_view name) {
  if (index_.empty()) index_.assign(1024, 0);
  const uint64_t hash = nameHash(name);
  uint64_t& slot = index_[hash & (index_.size() - 1)];
  const auto tag = static_cast<uint32_t>(hash >> 32);
  if (slot != 0 && static_cast<uint32_t>(slot >> 32) == tag) {
    const std::size_t offset = static_cast<uint32_t>(slot) - 1;
    if (names_.size() > offset + name.size() && names_[offset + name.size()] == '\n' &&
        names_.compare(offset, name.size(), name) == 0) {
      return static_cast<uint32_t>(offset);
    }
  }
  const auto offset = static_cast<uint32_t>(names_.size());
  names_.append(name);
  names_ += '\n';
  slot = uint64_t{tag} << 32 | (offset + 1);
  return offset;
}

void VendorOwners::Builder::add(std::string_view prefix, std::string_view name) {
  const auto packed = packedPrefix(prefix);
  if (!packed) return;
  entries_.push_back(*packed << kNameBits | storedName(name));
}

VendorOwners VendorOwners::Builder::finish(std::vector<uint64_t> entries) && {
  // The look-up table of names is only needed while building.
  std::vector<uint64_t>().swap(index_);
  VendorOwners owners;
  owners.entries_ = std::move(entries);
  owners.names_ = std::move(names_);
  // Room reserved well beyond the content is given back; a little is kept,
  // since giving it back means a copy.
  if (owners.entries_.capacity() / 5 * 4 > owners.entries_.size()) owners.entries_.shrink_to_fit();
  if (owners.names_.capacity() / 5 * 4 > owners.names_.size()) owners.names_.shrink_to_fit();
  return owners;
}

VendorOwners VendorOwners::Builder::keepingLast() && {
  const auto byPrefix = [](uint64_t a, uint64_t b) { return prefixOf(a) < prefixOf(b); };
  std::stable_sort(entries_.begin(), entries_.end(), byPrefix);
  // Of each run of equal prefixes, the last one added survives.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && prefixOf(entries_[i + 1]) == prefixOf(entries_[i])) continue;
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  return std::move(*this).finish(std::move(entries_));
}

std::optional<VendorOwners> VendorOwners::Builder::refusingDuplicates() && {
  const auto byPrefix = [](uint64_t a, uint64_t b) { return prefixOf(a) < prefixOf(b); };
  // A well-formed file is already in order; sorting is then skipped.
  if (!std::is_sorted(entries_.begin(), entries_.end(), byPrefix)) std::sort(entries_.begin(), entries_.end(), byPrefix);
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (prefixOf(entries_[i]) == prefixOf(entries_[i - 1])) return std::nullopt;
  }
  return std::move(*this).finish(std::move(entries_));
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

Expected<VendorDatabase, VendorError> VendorDatabase::load(std::string_view bytes) {
  if (bytes.size() > maximumFileSize) return fail(VendorError::format);
  CompactReader reader(bytes.size());
  reader.feed(bytes);
  return std::move(reader).finish();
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

std::string_view VendorDatabase::vendorFor(std::string_view hardware) const& {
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
    if (const auto name = owners.find(address.substr(0, length))) return *name;
  }
  return {};
}

}  // namespace veltrane
