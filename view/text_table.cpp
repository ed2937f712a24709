// Column widths: natural, then narrowed step by step to the terminal.
#include "view/text_table.h"

#include <algorithm>
#include <string_view>

#include "view/terminal_text.h"

namespace veltrane::view {
namespace {

constexpr std::string_view kGap = "  ";

// A column left out has no width.
constexpr std::size_t kHidden = static_cast<std::size_t>(-1);

std::size_t lineWidth(const std::vector<std::size_t>& widths) {
  std::size_t total = 0, shown = 0;
  for (std::size_t width : widths) {
    if (width == kHidden) continue;
    total += width;
    ++shown;
  }
  return shown == 0 ? 0 : total + kGap.size() * (shown - 1);
}

/// Narrows the widest of `step`'s columns by one, or hides them; false when
/// there is nothing left to give.
bool giveWay(std::vector<std::size_t>& widths, const GiveWay& step) {
  if (step.hide) {
    bool hid = false;
    for (std::size_t column : step.columns) {
      if (column < widths.size() && widths[column] != kHidden) {
        widths[column] = kHidden;
        hid = true;
      }
    }
    return hid;
  }
  std::optional<std::size_t> widest;
  for (std::size_t column : step.columns) {
    if (column >= widths.size() || widths[column] == kHidden || widths[column] <= step.minimum) continue;
    if (!widest || widths[column] > widths[*widest]) widest = column;
  }
  if (!widest) return false;
  --widths[*widest];
  return true;
}

std::string joined(const std::vector<TableColumn>& columns, const std::vector<std::string>& cells,
                   const std::vector<std::size_t>& widths, bool header = false) {
  std::string line;
  bool first = true;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (widths[i] == kHidden) continue;
    if (!first) line.append(kGap);
    first = false;
    const std::string& text = i < cells.size() ? cells[i] : std::string();
    const std::string cell =
        columns[i].cut == Cut::inTheMiddle && !header ? cutInTheMiddle(text, widths[i]) : truncated(text, widths[i]);
    line.append(cell).append(widths[i] - displayWidth(cell), ' ');
  }
  while (line.ends_with(' ')) line.pop_back();
  return line;
}

}  // namespace

std::vector<std::string> alignedLines(const std::vector<TableColumn>& columns,
                                      const std::vector<std::vector<std::string>>& rows,
                                      std::optional<std::size_t> width, const std::vector<GiveWay>& steps) {
  std::vector<std::size_t> widths;
  for (const TableColumn& column : columns) widths.push_back(displayWidth(column.header));
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
  }
  if (width) {
    // What each step took from each column, to give back in the reverse order.
    std::vector<std::vector<std::size_t>> taken(steps.size(), std::vector<std::size_t>(widths.size()));
    for (std::size_t s = 0; s < steps.size(); ++s) {
      const std::vector<std::size_t> before = widths;
      while (lineWidth(widths) > *width && giveWay(widths, steps[s])) {
      }
      for (std::size_t c = 0; c < widths.size(); ++c) {
        if (widths[c] != kHidden) taken[s][c] = before[c] - widths[c];
      }
    }
    // Room that a column left out has freed goes back to those that gave way
    // last, the narrowest first.
    for (std::size_t s = steps.size(); s-- > 0;) {
      while (lineWidth(widths) < *width) {
        std::optional<std::size_t> narrowest;
        for (std::size_t column : steps[s].columns) {
          if (column >= widths.size() || widths[column] == kHidden || taken[s][column] == 0) continue;
          if (!narrowest || widths[column] < widths[*narrowest]) narrowest = column;
        }
        if (!narrowest) break;
        ++widths[*narrowest];
        --taken[s][*narrowest];
      }
    }
  }
  std::vector<std::string> header;
  for (const TableColumn& column : columns) header.push_back(column.header);
  std::vector<std::string> lines = {joined(columns, header, widths, true)};
  for (const auto& row : rows) lines.push_back(joined(columns, row, widths));
  if (width) {
    for (std::string& line : lines) line = truncated(line, *width);
  }
  return lines;
}

}  // namespace veltrane::view
