// The reader of ieee-data's listings on any text; the first byte picks the
// listing's kind (6, 7 or 9 digits). Every line it writes is one assignment
// in the manuf format, and what compact makes of them, load reads back.
#include <cstdint>

#include "discovery/net/text.h"
#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_ieee.h"
#include "discovery/vendors/vendor_origin.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

namespace {

bool isUpperHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void checkLine(std::string_view line, int digits) {
  const std::size_t tab = line.find('\t');
  fuzz::check(tab != std::string_view::npos && line.substr(tab, 2) == "\t\t", "an address, then two tabs");
  const std::string_view address = line.substr(0, tab);
  const std::string_view organisation = line.substr(tab + 2);
  const std::string suffix = digits == 6 ? "" : "/" + std::to_string(digits * 4);
  fuzz::check(address.size() == 12 + suffix.size() && address.substr(12) == suffix, "12 digits and the length");
  fuzz::check(isUpperHex(address.substr(0, 12)), "upper-case hexadecimal digits");
  fuzz::check(address.substr(static_cast<std::size_t>(digits), 12 - static_cast<std::size_t>(digits)) ==
                  std::string(12 - static_cast<std::size_t>(digits), '0'),
              "the digits past the assignment are zero");
  fuzz::check(!organisation.empty() && isValidUTF8(organisation), "a name of UTF-8");
  fuzz::check(organisation.find('\t') == std::string_view::npos && organisation.front() != ' ' &&
                  organisation.back() != ' ' && organisation.find("  ") == std::string_view::npos,
              "white space folded to single spaces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kDigits[] = {6, 7, 9};
  const int digits = kDigits[data[0] % 3];
  const std::string lines = manufLines(fuzz::textOf(data + 1, size - 1), digits);
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start);
    fuzz::check(end != std::string::npos, "every line ends in a line feed");
    checkLine(std::string_view(lines).substr(start, end - start), digits);
    start = end + 1;
  }
  if (const auto compacted = VendorDatabase::compact(generatorBanner(VendorDatabase::origin()) + "\n" + lines,
                                                     std::nullopt, std::nullopt)) {
    fuzz::check(VendorDatabase::load(*compacted).has_value(), "what compact writes, load reads");
  }
  return 0;
}
