// Layout of the device table: natural column widths, shrunk to the terminal.
#include "view/device_table.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <numeric>

namespace veltrane::view {
namespace {

constexpr std::size_t kColumns = 6;
constexpr std::array<std::string_view, kColumns> kHeaders = {"Address", "Hardware address", "Status",
                                                             "Name",    "Vendor",           "Identity"};
// Columns that give way first when the line is too long: name, vendor, identity.
constexpr std::array<bool, kColumns> kFree = {false, false, false, true, true, true};
// A free column keeps this many columns before a fixed one gives way at all.
constexpr std::size_t kFreeMinimum = 6;
constexpr std::size_t kFixedMinimum = 4;
constexpr std::string_view kGap = "  ";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string textField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string identityText(const nlohmann::json& device) {
  const auto it = device.find("identity");
  if (it == device.end() || !it->is_object()) return {};
  const std::string label = textField(*it, "label");
  const std::string confidence = textField(*it, "confidence");
  if (label.empty()) return {};
  return confidence.empty() ? label : label + " (" + confidence + ")";
}

/// Columns of one code point.
std::size_t codePointWidth(UChar32 c) {
  if (c < 0) return 1;  // an invalid byte, shown as a replacement character
  const auto type = static_cast<UCharCategory>(u_charType(c));
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR || type == U_CONTROL_CHAR) {
    return 0;
  }
  const auto east = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  return east == U_EA_WIDE || east == U_EA_FULLWIDTH ? 2 : 1;
}

std::array<std::string, kColumns> cells(const DeviceRow& row) {
  return {row.address, row.hardware, row.status, row.name, row.vendor, row.identity};
}

/// Narrows the widest free column by one; false when none is above `minimum`.
bool narrowFree(std::array<std::size_t, kColumns>& widths, std::size_t minimum) {
  std::size_t widest = kColumns;
  for (std::size_t i = 0; i < kColumns; ++i) {
    if (!kFree[i] || widths[i] <= minimum) continue;
    if (widest == kColumns || widths[i] > widths[widest]) widest = i;
  }
  if (widest == kColumns) return false;
  --widths[widest];
  return true;
}

/// Narrows a fixed column by one, the status before the hardware address
/// before the address; false when all are at `minimum`.
bool narrowFixed(std::array<std::size_t, kColumns>& widths, std::size_t minimum) {
  for (std::size_t i : {2, 1, 0}) {
    if (widths[i] > minimum) {
      --widths[i];
      return true;
    }
  }
  return false;
}

std::size_t lineWidth(const std::array<std::size_t, kColumns>& widths) {
  return std::accumulate(widths.begin(), widths.end(), std::size_t{0}) + kGap.size() * (kColumns - 1);
}

std::string joined(const std::array<std::string, kColumns>& row, const std::array<std::size_t, kColumns>& widths) {
  std::string line;
  for (std::size_t i = 0; i < kColumns; ++i) {
    const std::string cell = truncated(row[i], widths[i]);
    line += cell;
    if (i + 1 < kColumns) line.append(widths[i] - displayWidth(cell), ' ').append(kGap);
  }
  while (line.ends_with(' ')) line.pop_back();
  return line;
}

std::string title(const SnapshotView& view) {
  std::string text = std::to_string(view.rows.size()) + (view.rows.size() == 1 ? " device" : " devices");
  if (!view.interface.empty()) text += " on " + view.interface;
  if (!view.network.empty()) text += " (" + view.network + ")";
  if (view.initial) text += ", still looking";
  return text;
}

}  // namespace

std::optional<SnapshotView> snapshotView(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto devices = document.find("devices");
  if (devices == document.end() || !devices->is_array()) return std::nullopt;
  SnapshotView view;
  view.interface = textField(document, "interface");
  view.network = textField(document, "network");
  const auto initial = document.find("initial");
  view.initial = initial != document.end() && initial->is_boolean() && initial->get<bool>();
  for (const auto& device : *devices) {
    if (!device.is_object()) return std::nullopt;
    view.rows.push_back({textField(device, "address"), textField(device, "mac"), textField(device, "status"),
                         textField(device, "name"), textField(device, "vendor"), identityText(device)});
  }
  return view;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    width += codePointWidth(c);
  }
  return width;
}

std::string truncated(std::string_view text, std::size_t width) {
  if (displayWidth(text) <= width) return std::string(text);
  if (width == 0) return {};
  // Keep whole code points that fit in width - 1 columns, then the ellipsis.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::size_t used = 0;
  int32_t end = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    const std::size_t w = codePointWidth(c);
    if (used + w > width - 1) break;
    used += w;
    end = i;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end))) + std::string(kEllipsis);
}

std::vector<std::string> tableLines(const SnapshotView& view, std::optional<std::size_t> width) {
  std::array<std::size_t, kColumns> widths{};
  for (std::size_t i = 0; i < kColumns; ++i) widths[i] = kHeaders[i].size();
  for (const DeviceRow& row : view.rows) {
    const auto texts = cells(row);
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], displayWidth(texts[i]));
  }
  if (width) {
    while (lineWidth(widths) > *width && narrowFree(widths, kFreeMinimum)) {
    }
    while (lineWidth(widths) > *width && narrowFixed(widths, kFixedMinimum)) {
    }
    while (lineWidth(widths) > *width && narrowFree(widths, 1)) {
    }
  }
  std::array<std::string, kColumns> header;
  std::copy(kHeaders.begin(), kHeaders.end(), header.begin());
  std::vector<std::string> lines = {title(view), joined(header, widths)};
  for (const DeviceRow& row : view.rows) lines.push_back(joined(cells(row), widths));
  // Narrower than even the narrowest columns: every line is cut.
  if (width) {
    for (std::string& line : lines) line = truncated(line, *width);
  }
  return lines;
}

}  // namespace veltrane::view
