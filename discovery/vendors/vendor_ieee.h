// The IEEE registration authority's listings as Debian's ieee-data package
// ships them (oui.txt, mam.txt, oui36.txt, iab.txt), turned into the public
// registry's manuf format, from which `compact` makes the compact registry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/cli/expected.h"
#include "discovery/vendors/vendor_database.h"

namespace veltrane {

/// One listing of ieee-data and the hexadecimal digits of its assignments.
struct IEEEListing {
  std::string_view file;  // its name in ieee-data's folder
  int digits;             // 6: MA-L, 7: MA-M, 9: MA-S and IAB
};

/// The listings a registry is made from, in the order they are read.
inline constexpr IEEEListing kIEEEListings[] = {
    {"oui.txt", 6},
    {"mam.txt", 7},
    {"oui36.txt", 9},
    {"iab.txt", 9},
};

/// The assignments of one listing's text, one manuf line each
/// ("<12 digits>[/<bits>]\t\t<organisation>\n"). An assignment is a "(hex)"
/// line naming its 24-bit block and the "(base 16)" line after it, which
/// gives the organisation and, for 28- and 36-bit assignments, the range
/// inside the block; an assignment whose lines disagree, or whose range is
/// not one assignment of `digits` digits, is left out. Bytes that are not
/// UTF-8 are read as U+FFFD.
std::string manufLines(std::string_view listing, int digits);

/// ieee-data's listings as read from its folder.
struct IEEEData {
  std::vector<std::string> listings;  // the files of kIEEEListings, in order; empty where missing
  std::vector<std::string> missing;   // the names of those that could not be read
  /// ieee-data's own record of when it fetched the listings (whole seconds
  /// since 1970 in its ".lastupdate"), else the newest listing's
  /// modification time.
  std::optional<double> published;
};

/// The listings in `folder`; absent when its MA-L listing (oui.txt), the
/// one every registry needs, cannot be read.
std::optional<IEEEData> readIEEEData(const std::filesystem::path& folder);

/// The compact registry of the assignments in `data`'s listings, with a
/// "# Source:" line naming ieee-data and its `version` (empty: unknown) and
/// the "# Published:" line of its time. Fails with `format` where `compact`
/// would.
Expected<std::string, VendorError> registryFromIEEE(const IEEEData& data, std::string_view version);

}  // namespace veltrane
