// Aligned text tables that fit a terminal's width.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::view {

/// How a cell too long for its column is cut.
enum class Cut { atTheEnd, inTheMiddle };

struct TableColumn {
  std::string header;
  Cut cut = Cut::atTheEnd;
};

/// One step of giving way: while the lines are too wide, the widest of
/// `columns` gives up one column, down to `minimum`; or, with `hide`, the
/// columns are left out altogether if the lines are still too wide.
struct GiveWay {
  std::vector<std::size_t> columns;
  std::size_t minimum = 0;
  bool hide = false;
};

/// The header line and one line per row, each column as wide as its widest
/// cell, separated by two spaces, without trailing spaces. With a `width`, the
/// columns give way step by step, in `steps` order, and the room that hidden
/// columns free goes back to those that gave way last; lines still too wide are cut.
/// REQUIRES: every row has a cell per column, and every text is printable().
std::vector<std::string> alignedLines(const std::vector<TableColumn>& columns,
                                      const std::vector<std::vector<std::string>>& rows,
                                      std::optional<std::size_t> width, const std::vector<GiveWay>& steps);

}  // namespace veltrane::view
