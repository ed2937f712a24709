// Tests of the device table on a snapshot recorded in the lab.
#include "view/device_table.h"

#include <gtest/gtest.h>

#include <fstream>

#include "view/terminal_text.h"

namespace veltrane::view {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

/// The last document of a recorded run of the tool.
nlohmann::json lastDocument(const std::string& name) {
  std::ifstream file(std::string(VELTRANE_VIEW_FIXTURES) + "/" + name);
  std::string line, last;
  while (std::getline(file, line)) {
    if (!line.empty()) last = line;
  }
  return nlohmann::json::parse(last);
}

SnapshotView recordedScan() {
  auto view = snapshotView(lastDocument("scan.jsonl"));
  EXPECT_TRUE(view);
  return view.value_or(SnapshotView{});
}

/// Display offset at which `needle` starts in `line`.
std::size_t columnOf(const std::string& line, std::string_view needle) {
  const std::size_t at = line.find(needle);
  EXPECT_NE(at, std::string::npos) << needle << " in " << line;
  return displayWidth(line.substr(0, at == std::string::npos ? 0 : at));
}

TEST(SnapshotView, TakesTheRecordedDevicesInOrder) {
  const SnapshotView view = recordedScan();
  EXPECT_FALSE(view.initial);
  EXPECT_TRUE(view.interface.starts_with("lab"));
  EXPECT_EQ(view.interfaces, std::vector<std::string>{view.interface});
  ASSERT_EQ(view.rows.size(), 17u);
  EXPECT_EQ(view.rows[0].hardware, "38:94:ED:1A:2B:01");
  EXPECT_EQ(view.rows[0].vendor, "NETGEAR");
  EXPECT_EQ(view.rows[0].identity, "Router (Verified)");
  EXPECT_EQ(view.rows[2].name, "Office Printer");
  EXPECT_EQ(view.rows[2].identity, "Printer (Likely)");
  // A device about which nothing is known has no identity text at all, and
  // no name but its address, which is not shown twice.
  EXPECT_EQ(view.rows[6].identity, "");
  EXPECT_EQ(view.rows[6].name, "");
  EXPECT_EQ(view.rows[15].name, "Family NAS");
  EXPECT_EQ(view.rows[16].address.substr(0, 5), "fe80:");
  EXPECT_EQ(view.rows[16].hardware, "");
}

TEST(SnapshotView, RefusesWhatIsNotASnapshot) {
  const char* documents[] = {
      R"({"error":"The local discovery command is invalid."})",
      R"([])",
      R"({"devices":{}})",
      R"({"devices":[1]})",
      R"({"count":3})",
  };
  for (const char* text : documents) EXPECT_FALSE(snapshotView(nlohmann::json::parse(text))) << text;
}

TEST(SnapshotView, EveryTextReachesTheTerminalHarmless) {
  const auto view = snapshotView(nlohmann::json::parse(R"({
      "interface": "eth0\u001b[2J", "network": "10.0.0.0/24\u0007",
      "interfaces": [{"id": "eth0\u009b"}],
      "devices": [{"address": "10.0.0.2\r", "mac": "02:00:00:00:00:02\u0085", "status": "Responded\u200b",
                   "name": "\u001b]0;owned\u0007Printer", "vendor": "\u202eACME",
                   "identity": {"label": "Printer\u001b[31m", "confidence": "Likely\u2028"}}]})"));
  ASSERT_TRUE(view);
  std::vector<std::string> texts = {view->interface, view->network, view->interfaces.at(0)};
  const DeviceRow& row = view->rows.at(0);
  texts.insert(texts.end(), {row.address, row.hardware, row.status, row.name, row.vendor, row.identity});
  for (const std::string& line : tableLines(*view, std::nullopt)) texts.push_back(line);
  for (const std::string& text : texts) {
    EXPECT_EQ(printable(text), text) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
  EXPECT_EQ(row.name, "\\u001b]0;owned\\u0007Printer");
  EXPECT_EQ(row.identity, "Printer\\u001b[31m (Likely\\u2028)");
}

TEST(TableLines, AlignsEveryColumnUnderItsHeader) {
  SnapshotView view = recordedScan();
  // A wide-character name must not push the columns after it out of line.
  view.rows.push_back({"10.0.0.9", "02:00:00:00:00:09", "Responded", "\xE5\xAE\xA2\xE5\xBB\xB3\xE3\x81\xAE TV",
                       "", "Television (Advertised)"});
  const auto lines = tableLines(view, std::nullopt);
  ASSERT_EQ(lines.size(), view.rows.size() + 2);
  EXPECT_EQ(lines[0].substr(0, 11), "18 devices ");
  const std::string& header = lines[1];
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    const DeviceRow& row = view.rows[i];
    const std::string& line = lines[i + 2];
    EXPECT_EQ(columnOf(line, row.address), 0u);
    if (!row.hardware.empty()) {
      EXPECT_EQ(columnOf(line, row.hardware), columnOf(header, "Hardware address"));
    }
    EXPECT_EQ(columnOf(line, "  " + row.status) + 2, columnOf(header, "Status")) << line;
    if (!row.vendor.empty()) {
      EXPECT_EQ(columnOf(line, row.vendor), columnOf(header, "Vendor")) << line;
    }
    if (!row.identity.empty()) {
      EXPECT_EQ(columnOf(line, row.identity), columnOf(header, "Identity")) << line;
    }
    EXPECT_FALSE(line.ends_with(' ')) << line;
    EXPECT_EQ(line.find(kEllipsis), std::string::npos) << line;
  }
}

/// The cell under `header` in `line`: from its column to the next two spaces.
std::string cellUnder(const std::string& headerLine, const std::string& line, std::string_view header) {
  const std::size_t headerAt = headerLine.find(header);
  if (headerAt == std::string::npos) return "(no column)";
  const std::size_t column = displayWidth(headerLine.substr(0, headerAt));
  // Walk to that display column of the line.
  std::size_t at = 0;
  while (at < line.size() && displayWidth(line.substr(0, at)) < column) ++at;
  while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  const std::string rest = line.substr(at);
  return rest.substr(0, rest.find("  "));
}

TEST(TableLines, NamesAndVendorsHaveRoomBeforeAddresses) {
  const SnapshotView view = recordedScan();
  const std::size_t printer = 2, nas = 15, router6 = 16;
  const struct {
    std::size_t width;
    bool ipv6Whole;
    std::size_t nameRoom;  // the name column shows at least this much
    std::vector<std::string_view> headers;
  } cases[] = {
      {200, true, 20, {"Address", "Hardware address", "Status", "Name", "Vendor", "Identity"}},
      {120, false, 20, {"Address", "Hardware address", "Status", "Name", "Vendor", "Identity"}},
      {70, false, 10, {"Address", "Hardware address", "Status", "Name", "Vendor"}},
      {40, false, 10, {"Address", "Name", "Vendor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    const auto lines = tableLines(view, c.width);
    ASSERT_EQ(lines.size(), view.rows.size() + 2);
    for (const std::string& line : lines) EXPECT_LE(displayWidth(line), c.width) << line;
    const std::string& header = lines[1];
    for (std::string_view name : c.headers) EXPECT_NE(header.find(name), std::string::npos) << header;
    for (std::string_view name : {"Hardware address", "Status", "Identity"}) {
      if (std::find(c.headers.begin(), c.headers.end(), name) == c.headers.end()) {
        EXPECT_EQ(header.find(name), std::string::npos) << header;
      }
    }

    // Every IPv4 address stays whole; an IPv6 address is cut in its middle.
    for (std::size_t i = 0; i < nas; ++i) {
      EXPECT_EQ(cellUnder(header, lines[i + 2], "Address"), view.rows[i].address) << lines[i + 2];
    }
    for (std::size_t i : {nas, router6}) {
      const std::string cell = cellUnder(header, lines[i + 2], "Address");
      const std::string& address = view.rows[i].address;
      if (c.ipv6Whole) {
        EXPECT_EQ(cell, address);
      } else {
        const std::size_t cut = cell.find(kEllipsis);
        ASSERT_NE(cut, std::string::npos) << cell;
        EXPECT_TRUE(address.starts_with(cell.substr(0, cut))) << cell;
        EXPECT_TRUE(address.ends_with(cell.substr(cut + kEllipsis.size()))) << cell;
        EXPECT_GE(cut, 2u) << cell;
      }
    }
    // The names have room before anything but the addresses and the identity gives way.
    for (std::size_t i : {printer, std::size_t{4}}) {  // "Office Printer", "Office’s MacBook Pro"
      std::string name = cellUnder(header, lines[i + 2], "Name");
      EXPECT_GE(displayWidth(name), std::min(c.nameRoom, displayWidth(view.rows[i].name))) << name;
      if (name.ends_with(kEllipsis)) name.resize(name.size() - kEllipsis.size());
      EXPECT_TRUE(view.rows[i].name.starts_with(name)) << name;
    }
    if (c.width >= 70) {
      EXPECT_EQ(cellUnder(header, lines[printer + 2], "Hardware address"), "3C:2A:F4:11:22:33");
    }
    if (c.width < 200) {
      EXPECT_NE(lines[12].find(kEllipsis), std::string::npos) << "the camera's long vendor is cut: " << lines[12];
    }
  }
}

TEST(TableLines, AnyWidthIsKept) {
  const SnapshotView view = recordedScan();
  for (std::size_t width : {1u, 12u, 30u, 55u, 90u, 153u}) {
    const auto lines = tableLines(view, width);
    ASSERT_EQ(lines.size(), view.rows.size() + 2);
    for (const std::string& line : lines) EXPECT_LE(displayWidth(line), width) << width << ": " << line;
  }
}

TEST(Title, SaysWhatWasScannedAndHowLong) {
  SnapshotView view = recordedScan();
  EXPECT_EQ(title(view), "17 devices on " + view.interface + " (10.250.5.0/24)");
  EXPECT_EQ(summary(view, 2.54), "17 devices on " + view.interface + " (10.250.5.0/24), scanned in 2.5 s");
  view.initial = true;
  EXPECT_EQ(title(view), "17 devices on " + view.interface + " (10.250.5.0/24), still looking");
  view.rows.resize(1);
  view.network.clear();
  EXPECT_EQ(summary(view, 0.04), "1 device on " + view.interface + ", scanned in 0.0 s");
}

}  // namespace
}  // namespace veltrane::view
