// The compact registry file: its reader, its writer, the choice between the
// shipped and the cached copy, and the lookup of a hardware address.
#include "discovery/vendors/vendor_database.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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
bool isPrintableASCII(char c) { return c >= 0x20 && c <= 0x7E; }

bool isPlainLine(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return isPrintableASCII(c) || c == '\t'; });
}

/// The cleaned name: the text itself when plain, else what displayText makes
/// of it, kept in `storage`.
std::string_view cleanName(std::string_view name, std::string& storage) {
  const bool plain = !name.empty() && name.size() <= 140 && name.front() != ' ' && name.back() != ' ' &&
                     std::all_of(name.begin(), name.end(), isPrintableASCII);
  if (plain) return name;
  storage = displayText(name);
  return storage;
}

// A line feed always separates lines, so the text is cut at each one and only
// a piece holding some other byte goes through the shared line splitting.
// This yields the same lines as splitLines of the whole text, without a copy
// of it or of any piece: one 8 MB piece of short lines held as strings would
// cost 32 bytes a line.
template <class Visit>
bool forEachRegistryLine(std::string_view text, Visit visit) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (isPlainLine(piece)) {
      if (!piece.empty() && !visit(piece)) return false;
      continue;
    }
    if (!forEachLine(piece, visit)) return false;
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

// Valid UTF-8 that splitLines leaves whole: no control bytes but tabs, no
// NEL, LINE SEPARATOR or PARAGRAPH SEPARATOR.
bool isOneLineOfText(std::string_view line) {
  if (!isValidUTF8(line)) return false;
  if (std::any_of(line.begin(), line.end(), [](char c) { return c != '\t' && static_cast<unsigned char>(c) < 0x20; })) {
    return false;
  }
  return !contains(line, "\xC2\x85") && !contains(line, "\xE2\x80\xA8") && !contains(line, "\xE2\x80\xA9");
}

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The prefix of a record line that `load` reads exactly as it stands (an
// upper-case registrable prefix, one tab, a name that cleaning leaves as it
// is); empty for any other line.
std::string_view canonicalPrefix(std::string_view line) {
  // Hexadecimal digits hold no tab, so the first tab is at 6, 7 or 9.
  std::size_t tab = 0;
  for (const std::size_t at : {6, 7, 9}) {
    if (line.size() > at && line[at] == '\t') {
      tab = at;
      break;
    }
  }
  if (tab == 0) return {};
  const std::string_view prefix = line.substr(0, tab);
  // The group and local bits of the first byte are the low bits of its second digit.
  if (!std::all_of(prefix.begin(), prefix.end(), isUpperHexDigit) || (hexDigitValue(prefix[1]) & 0x03) != 0) {
    return {};
  }
  const std::string_view name = line.substr(tab + 1);
  // One pass without branches: the smallest byte, every bit seen, any DEL.
  unsigned char smallest = 0xFF;
  unsigned char seen = 0;
  bool del = false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    smallest = std::min(smallest, byte);
    seen |= byte;
    del |= byte == 0x7F;
  }
  if (smallest < 0x20 || del) return {};  // tabs and control characters
  if (seen < 0x80) {
    if (name.empty() || name.size() > 140 || name.front() == ' ' || name.back() == ' ') return {};
  } else if (!isOneLineOfText(name) || displayText(name) != name) {
    return {};
  }
  return prefix;
}

// The file as `compact` writes it: LF-separated lines of text, record lines
// of an upper-case prefix, one tab and a name that cleaning leaves as it is,
// in strictly ascending prefix order. Such a file is read in place, with the
// same result as `load`; any other file is left to `load`. Pages are let go
// behind the reader, so the file is never resident as a whole.
std::optional<VendorDatabase> readInPlace(const std::shared_ptr<const MappedFile>& file) {
  constexpr std::size_t kWindow = 256 * 1024;
  const std::string_view text = file->bytes();
  if (!text.starts_with(kHeaderLine)) return std::nullopt;
  std::vector<uint32_t> lines;
  std::optional<double> published;
  std::optional<double> downloaded;
  std::string_view previous;
  std::size_t released = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    const auto offset = static_cast<uint32_t>(start);
    start = end + 1;
    if (start - released >= kWindow) {
      released = start;
      file->release(released);
    }
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (!isPlainLine(line) && !isOneLineOfText(line)) return std::nullopt;
      if (line.starts_with(kPublished)) {
        published = decimalNumber(line.substr(kPublished.size()));
      } else if (line.starts_with(kDownloaded)) {
        downloaded = decimalNumber(line.substr(kDownloaded.size()));
      }
      continue;
    }
    const std::string_view prefix = canonicalPrefix(line);
    if (prefix.empty()) return std::nullopt;
    if (!lines.empty() && !(previous < prefix)) return std::nullopt;
    previous = prefix;
    lines.push_back(offset);
  }
  file->release(text.size());
  if (lines.size() < VendorDatabase::minimumCount) return std::nullopt;
  VendorDatabase database;
  database.info = {published, downloaded, static_cast<int64_t>(lines.size())};
  database.owners = VendorOwners::inPlace(file, std::move(lines));
  return database;
}

std::optional<VendorDatabase> readRegistry(const std::filesystem::path& path) {
  auto mapped = MappedFile::open(path, VendorDatabase::maximumFileSize);
  if (!mapped) return std::nullopt;
  const auto file = std::make_shared<const MappedFile>(std::move(*mapped));
  if (auto database = readInPlace(file)) return database;
  auto database = VendorDatabase::load(file->bytes());
  if (!database) return std::nullopt;
  return std::move(*database);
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

VendorOwners VendorOwners::inPlace(std::shared_ptr<const MappedFile> file, std::vector<uint32_t> lines) {
  VendorOwners owners;
  owners.file_ = std::move(file);
  owners.lines_ = std::move(lines);
  return owners;
}

std::string_view VendorOwners::prefixAt(uint32_t line) const {
  const std::string_view text = file_->bytes().substr(line);
  return text.substr(0, text.find('\t'));
}

std::string_view VendorOwners::nameAt(uint32_t line) const {
  const std::string_view text = file_->bytes().substr(line);
  const std::string_view name = text.substr(text.find('\t') + 1);
  return name.substr(0, name.find('\n'));
}

std::optional<std::string_view> VendorOwners::find(std::string_view prefix) const {
  if (file_) {
    const auto at = std::lower_bound(lines_.begin(), lines_.end(), prefix,
                                     [&](uint32_t line, std::string_view key) { return prefixAt(line) < key; });
    if (at == lines_.end() || prefixAt(*at) != prefix) return std::nullopt;
    return nameAt(*at);
  }
  const auto at = std::lower_bound(slots_.begin(), slots_.end(), prefix,
                                   [](const Slot& slot, std::string_view key) { return slot.prefixText() < key; });
  if (at == slots_.end() || at->prefixText() != prefix) return std::nullopt;
  return nameOf(*at);
}

std::vector<VendorOwners::Entry> VendorOwners::entries() const {
  std::vector<Entry> out;
  out.reserve(size());
  for (uint32_t line : lines_) out.push_back({prefixAt(line), nameAt(line)});
  for (const Slot& slot : slots_) out.push_back({slot.prefixText(), nameOf(slot)});
  return out;
}

bool VendorOwners::operator==(const VendorOwners& other) const {
  if (size() != other.size()) return false;
  if (file_ || other.file_) return entries() == other.entries();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].prefixText() != other.slots_[i].prefixText()) return false;
    if (nameOf(slots_[i]) != other.nameOf(other.slots_[i])) return false;
  }
  return true;
}

void VendorOwners::Builder::reserve(std::size_t entries, std::size_t nameBytes) {
  slots_.reserve(entries);
  names_.reserve(nameBytes);
}

void VendorOwners::Builder::add(std::string_view prefix, std::string_view name) {
  Slot slot{};
  slot.nameOffset = static_cast<uint32_t>(names_.size());
  slot.nameLength = static_cast<uint32_t>(name.size());
  slot.prefixLength = static_cast<uint8_t>(std::min(prefix.size(), sizeof slot.prefix));
  std::memcpy(slot.prefix, prefix.data(), slot.prefixLength);
  slots_.push_back(slot);
  names_.append(name);
}

VendorOwners VendorOwners::Builder::keepingLast() && {
  std::stable_sort(slots_.begin(), slots_.end(), byPrefix);
  // Of each run of equal prefixes, the last one added survives.
  std::vector<Slot> kept;
  kept.reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (i + 1 < slots_.size() && slots_[i + 1].prefixText() == slots_[i].prefixText()) continue;
    kept.push_back(slots_[i]);
  }
  VendorOwners owners;
  owners.slots_ = std::move(kept);
  owners.names_ = std::move(names_);
  owners.names_.shrink_to_fit();
  return owners;
}

std::optional<VendorOwners> VendorOwners::Builder::refusingDuplicates() && {
  // A well-formed file is already in order; sorting is then skipped.
  if (!std::is_sorted(slots_.begin(), slots_.end(), byPrefix)) std::sort(slots_.begin(), slots_.end(), byPrefix);
  for (std::size_t i = 1; i < slots_.size(); ++i) {
    if (slots_[i].prefixText() == slots_[i - 1].prefixText()) return std::nullopt;
  }
  VendorOwners owners;
  owners.slots_ = std::move(slots_);
  owners.names_ = std::move(names_);
  return owners;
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
  if (!isValidUTF8(bytes)) return fail(VendorError::format);
  if (!bytes.starts_with(kHeaderLine)) return fail(VendorError::format);

  VendorOwners::Builder owners;
  owners.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1, bytes.size());
  std::size_t count = 0;
  std::optional<double> published;
  std::optional<double> downloaded;
  std::string cleaned;
  const bool wellFormed = forEachRegistryLine(bytes, [&](std::string_view line) {
    if (line.starts_with(kPublished)) {
      published = decimalNumber(line.substr(kPublished.size()));
      return true;
    }
    if (line.starts_with(kDownloaded)) {
      downloaded = decimalNumber(line.substr(kDownloaded.size()));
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
    const std::string_view name = cleanName(rawName, cleaned);
    if (name.empty()) return false;
    owners.add(UpperPrefix(prefix).view(), name);
    ++count;
    return true;
  });
  if (!wellFormed) return fail(VendorError::format);

  auto unique = std::move(owners).refusingDuplicates();
  if (!unique) return fail(VendorError::format);
  if (count < minimumCount) return fail(VendorError::format);
  VendorDatabase database;
  database.info = {published, downloaded, static_cast<int64_t>(unique->size())};
  database.owners = std::move(*unique);
  return database;
}

Expected<std::string, VendorError> VendorDatabase::compact(std::string_view manuf,
                                                           std::optional<double> sourceDate,
                                                           std::optional<double> downloadedAt) {
  if (manuf.size() > maximumFileSize || !isValidUTF8(manuf)) return fail(VendorError::format);
  if (!manuf.starts_with(generatorBanner(origin()))) return fail(VendorError::format);

  VendorOwners::Builder owners;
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
