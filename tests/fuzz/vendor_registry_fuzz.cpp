// The vendor registry's reader and writer on any file; the first byte picks
// a publication time for the writer. What compact writes, load reads back
// with every entry, and each entry is found as it is listed. (Fuzzing builds
// accept registries of two entries.)
#include <cmath>
#include <cstdint>

#include "discovery/net/text.h"
#include "discovery/vendors/vendor_database.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

namespace {

bool isCanonicalPrefix(std::string_view prefix) {
  if (prefix.size() != 6 && prefix.size() != 7 && prefix.size() != 9) return false;
  for (char c : prefix) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void checkDatabase(const VendorDatabase& database) {
  fuzz::check(database.info.count == static_cast<int64_t>(database.owners.size()), "count is the entries");
  for (const auto& [prefix, name] : database.owners.entries()) {
    fuzz::check(isCanonicalPrefix(prefix), "a prefix is 6, 7 or 9 upper-case digits");
    fuzz::check(!name.empty() && displayText(name) == name, "a name is clean display text");
    fuzz::check(database.owners.find(prefix) == name, "each entry is found as it is listed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view file = fuzz::textOf(data + 1, size - 1);

  if (const auto loaded = VendorDatabase::load(file)) checkDatabase(*loaded);

  const std::optional<double> published =
      (data[0] & 1) != 0 ? std::optional(1.7e9 + data[0] / 7.0) : std::nullopt;
  if (const auto compacted = VendorDatabase::compact(file, published, std::nullopt)) {
    const auto loaded = VendorDatabase::load(*compacted);
    fuzz::check(loaded.has_value(), "what compact writes, load reads");
    checkDatabase(*loaded);
    fuzz::check(loaded->info.sourceDate == (published ? std::optional(std::trunc(*published)) : std::nullopt),
                "the publication time survives in whole seconds");
  }
  return 0;
}
