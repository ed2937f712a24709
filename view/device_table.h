// The device list of one snapshot as an aligned text table for people.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::view {

/// One row of the table: the texts of a device in the tool's snapshot, printable().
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
  std::vector<std::string> interfaces;  // the ids the tool offered
  std::vector<DeviceRow> rows;

  bool operator==(const SnapshotView&) const = default;
};

/// The snapshot's devices in the tool's order, every text made printable(),
/// a name that only repeats the address left empty; or nothing when
/// `document` is not a snapshot (no "devices" list of objects).
std::optional<SnapshotView> snapshotView(const nlohmann::json& document);

/// "17 devices on eth0 (10.0.0.0/24)", with ", still looking" for the early snapshot.
std::string title(const SnapshotView& view);

/// The line after a scan: "17 devices on eth0 (10.0.0.0/24), scanned in 2.5 s".
std::string summary(const SnapshotView& view, double seconds);

/// The title and the table of `view`, one text per line, none wider than
/// `width` columns when a width is given. When the width is too small, long
/// addresses give way first (an IPv6 address is cut in the middle), then the
/// identity, the status and the hardware address, which a narrow terminal
/// leaves out, and only then the names and vendors; cut cells show "…".
std::vector<std::string> tableLines(const SnapshotView& view, std::optional<std::size_t> width);

}  // namespace veltrane::view
