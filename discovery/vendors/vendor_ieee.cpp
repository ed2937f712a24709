// ieee-data's listings turned into manuf lines and a compact registry.
#include "discovery/vendors/vendor_ieee.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "discovery/net/text.h"
#include "discovery/vendors/vendor_files.h"
#include "discovery/vendors/vendor_origin.h"

namespace veltrane {
namespace {

// The largest listing (oui.txt) has some 5 MB.
constexpr std::size_t kListingLimit = 64 * 1024 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

/// Runs of white space (any Unicode white space, tabs too) as one space:
/// the manuf format's fields are separated by tabs.
std::string oneLine(std::string_view text) {
  std::string out;
  for (const std::string& word : splitWhitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool isUpperHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

/// The text before and after `marker` in a line, or absent without it.
std::optional<std::pair<std::string_view, std::string_view>> around(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{trimmed(line.substr(0, at)), trimmed(line.substr(at + marker.size()))};
}

/// "00-22-72" as "002272"; absent for anything else.
std::optional<std::string> block(std::string_view text) {
  if (text.size() != 8 || text[2] != '-' || text[5] != '-') return std::nullopt;
  std::string digits;
  digits.append(text.substr(0, 2)).append(text.substr(3, 2)).append(text.substr(6, 2));
  if (!isUpperHex(digits)) return std::nullopt;
  return digits;
}

/// The assignment's prefix from its "(base 16)" field inside `block`: the
/// block itself for 24 bits, else the range "B00000-BFFFFF" of one 28- or
/// 36-bit assignment.
std::optional<std::string> prefixIn(const std::string& block, std::string_view field, int digits) {
  if (digits == 6) {
    if (field != block) return std::nullopt;
    return block;
  }
  const auto fixed = static_cast<std::size_t>(digits - 6);
  if (field.size() != 13 || field[6] != '-') return std::nullopt;
  const std::string_view first = field.substr(0, 6);
  const std::string_view last = field.substr(7, 6);
  if (!isUpperHex(first) || !isUpperHex(last) || first.substr(0, fixed) != last.substr(0, fixed)) return std::nullopt;
  const std::string_view low = first.substr(fixed);
  const std::string_view high = last.substr(fixed);
  if (low.find_first_not_of('0') != std::string_view::npos || high.find_first_not_of('F') != std::string_view::npos) {
    return std::nullopt;
  }
  return block + std::string(first.substr(0, fixed));
}

}  // namespace

std::string manufLines(std::string_view listing, int digits) {
  const std::string text = decodeUTF8(listing);
  std::string out;
  std::optional<std::string> pending;  // the block of the last "(hex)" line
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (const auto hex = around(line, "(hex)")) {
      pending = block(hex->first);
      continue;
    }
    const auto base16 = around(line, "(base 16)");
    if (!base16) continue;
    const auto prefix = pending ? prefixIn(*pending, base16->first, digits) : std::nullopt;
    pending.reset();
    const std::string organisation = oneLine(base16->second);
    if (!prefix || organisation.empty()) continue;
    std::string address = *prefix;
    address.resize(12, '0');
    if (digits != 6) address += "/" + std::to_string(digits * 4);
    out += address + "\t\t" + organisation + "\n";
  }
  return out;
}

std::optional<IEEEData> readIEEEData(const std::filesystem::path& folder) {
  IEEEData data;
  for (const IEEEListing& listing : kIEEEListings) {
    auto text = readFile(folder / listing.file, kListingLimit);
    if (!text && listing.digits == 6) return std::nullopt;
    if (text) {
      const auto modified = modificationTime(folder / listing.file);
      if (modified && (!data.published || *modified > *data.published)) data.published = std::trunc(*modified);
    } else {
      data.missing.emplace_back(listing.file);
    }
    data.listings.push_back(text ? std::move(*text) : std::string());
  }
  if (const auto text = readFile(folder / ".lastupdate", 64)) {
    std::string_view digits(*text);
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.remove_suffix(1);
    long long seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (!digits.empty() && error == std::errc{} && end == digits.data() + digits.size() && seconds > 0) {
      data.published = static_cast<double>(seconds);
    }
  }
  return data;
}

Expected<std::string, VendorError> registryFromIEEE(const IEEEData& data, std::string_view version) {
  std::string manuf = generatorBanner(VendorDatabase::origin()) + "\n";
  for (std::size_t i = 0; i < data.listings.size() && i < std::size(kIEEEListings); ++i) {
    manuf += manufLines(data.listings[i], kIEEEListings[i].digits);
  }
  auto compacted = VendorDatabase::compact(manuf, data.published, std::nullopt);
  if (!compacted) return compacted;
  // compact names the download origin as the source; this registry names
  // where its data comes from instead (readers ignore the line).
  const std::size_t sourceStart = compacted->find('\n') + 1;
  const std::size_t sourceEnd = compacted->find('\n', sourceStart);
  // A Debian version is letters, digits and ".+~:-"; nothing else may end
  // up in the line.
  std::string cleanVersion;
  for (char c : version) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::string_view(".+~:-").find(c) != std::string_view::npos) {
      cleanVersion += c;
    }
  }
  const std::string package = cleanVersion.empty() ? "ieee-data" : "ieee-data " + cleanVersion;
  compacted->replace(sourceStart, sourceEnd - sourceStart,
                     "# Source: Debian's " + package +
                         " (the IEEE Registration Authority's MA-L, MA-M, MA-S and IAB assignments; IEEE asserts no "
                         "copyright in them)");
  return compacted;
}

}  // namespace veltrane
