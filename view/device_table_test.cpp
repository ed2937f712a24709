// Tests of the device table on a snapshot recorded in the lab.
#include "view/device_table.h"

#include <gtest/gtest.h>

#include <fstream>

namespace veltrane::view {
namespace {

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
  ASSERT_EQ(view.rows.size(), 17u);
  EXPECT_EQ(view.rows[0].hardware, "38:94:ED:1A:2B:01");
  EXPECT_EQ(view.rows[0].vendor, "NETGEAR");
  EXPECT_EQ(view.rows[0].identity, "Router (Verified)");
  EXPECT_EQ(view.rows[2].name, "Office Printer");
  EXPECT_EQ(view.rows[2].identity, "Printer (Likely)");
  // A device about which nothing is known has no identity text at all.
  EXPECT_EQ(view.rows[6].identity, "");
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

TEST(DisplayWidth, CountsTerminalColumns) {
  const struct {
    std::string_view text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"Office Printer", 14},
      {"Office\xE2\x80\x99s MacBook Pro", 20},  // a typographic apostrophe is one column
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},          // two wide characters
      {"e\xCC\x81", 1},                         // e and a combining acute accent
      {"a\xFF" "b", 3},                         // an invalid byte takes one column
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(Truncated, CutsWholeCharactersAndEndsInAnEllipsis) {
  const struct {
    std::string_view text;
    std::size_t width;
    std::string_view expected;
  } cases[] = {
      {"Office Printer", 14, "Office Printer"},
      {"Office Printer", 13, "Office Print\xE2\x80\xA6"},
      {"Office Printer", 1, "\xE2\x80\xA6"},
      {"Office Printer", 0, ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4, "\xE6\x97\xA5\xE2\x80\xA6"},  // a wide character never half shown
      {"Office\xE2\x80\x99s", 7, "Office\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncated(c.text, c.width), c.expected) << c.text << " in " << c.width;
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
    EXPECT_EQ(line.find("\xE2\x80\xA6"), std::string::npos) << line;
  }
}

TEST(TableLines, FitsTheWidthGivingWayInTheFreeTextsFirst) {
  const SnapshotView view = recordedScan();
  const std::size_t natural = displayWidth(tableLines(view, std::nullopt)[1]);
  const struct {
    std::size_t width;
    bool addressesWhole;  // the address, hardware address and status columns
  } cases[] = {
      {natural, true}, {100, true}, {80, true}, {60, false}, {40, false}, {12, false}, {1, false},
  };
  for (const auto& c : cases) {
    const auto lines = tableLines(view, c.width);
    ASSERT_EQ(lines.size(), view.rows.size() + 2);
    for (const std::string& line : lines) EXPECT_LE(displayWidth(line), c.width) << line;
    if (c.addressesWhole) {
      for (std::size_t i = 0; i < view.rows.size(); ++i) {
        const std::string whole = view.rows[i].address + "  ";
        EXPECT_EQ(lines[i + 2].substr(0, whole.size()).find(view.rows[i].address), 0u) << lines[i + 2];
        EXPECT_NE(lines[i + 2].find(view.rows[i].hardware), std::string::npos) << lines[i + 2];
        EXPECT_NE(lines[i + 2].find(view.rows[i].status), std::string::npos) << lines[i + 2];
      }
    }
    if (c.width < natural) {
      EXPECT_NE(lines[12].find("\xE2\x80\xA6"), std::string::npos) << "the camera's long vendor is cut: " << lines[12];
    }
  }
}

}  // namespace
}  // namespace veltrane::view
