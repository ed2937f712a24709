// The device list of one snapshot as an aligned text table for people.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::view {

/// One row of the table: the texts of a device in the tool's snapshot.
struct DeviceRow {
  std::string address;
  std::string hardware;
  std::string status;
  std::string name;
  std::string vendor;
  std::string identity;  // label and confidence, "Printer (Likely)"

  bool operator==(const DeviceRow&) const = default;
};

/// What the view shows of one snapshot document.
struct SnapshotView {
  std::string interface;
  std::string network;
  bool initial = false;
  std::vector<DeviceRow> rows;

  bool operator==(const SnapshotView&) const = default;
};

/// The snapshot's devices in the tool's order, or nothing when `document` is
/// not a snapshot (no "devices" list of objects).
std::optional<SnapshotView> snapshotView(const nlohmann::json& document);

/// Columns a text takes on a terminal: wide East Asian characters count 2,
/// combining marks and format characters 0, everything else 1.
std::size_t displayWidth(std::string_view text);

/// `text` cut to at most `width` columns, ending in "…" when cut.
std::string truncated(std::string_view text, std::size_t width);

/// The title and the table of `view`, one text per line, none wider than
/// `width` columns when a width is given. Columns shrink when the width is too
/// small, the free texts (name, vendor, identity) first, and cut cells end in "…".
std::vector<std::string> tableLines(const SnapshotView& view, std::optional<std::size_t> width);

}  // namespace veltrane::view
