// Text as a terminal shows it: columns, cuts, and nothing that steers the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::view {

/// `text` with nothing a terminal would act on: every control character (Cc),
/// format character (Cf) and line or paragraph separator is written as an
/// escape, "\u001b" or "\U000e0001", and every byte that is not UTF-8 as
/// "\xff". Everything else is kept as it is.
std::string printable(std::string_view text);

/// Columns a printable text takes on a terminal: wide East Asian characters
/// count 2, combining marks 0, everything else 1.
std::size_t displayWidth(std::string_view text);

/// `text` cut to at most `width` columns, ending in "…" when cut.
std::string truncated(std::string_view text, std::size_t width);

/// `text` cut to at most `width` columns by taking out its middle, "fe80::3a…1a:2b01",
/// so that both ends stay readable.
std::string cutInTheMiddle(std::string_view text, std::size_t width);

}  // namespace veltrane::view
