// The snapshot's devices as rows, and the order in which their columns give way.
#include "view/device_table.h"

#include <cstdio>

#include "view/terminal_text.h"
#include "view/text_table.h"

namespace veltrane::view {
namespace {

enum Column : std::size_t { kAddress, kHardware, kStatus, kName, kVendor, kIdentity };

// An IPv4 address fits in 15 columns; an IPv6 address is cut to that before a
// name or vendor loses a letter. On a narrow terminal the identity, the
// status and then the hardware address make way for the names and vendors.
constexpr std::size_t kAddressRoom = 15;
constexpr std::size_t kStatusRoom = 9;  // "Responded"

std::string textField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? printable(it->get<std::string>()) : std::string();
}

std::string identityText(const nlohmann::json& device) {
  const auto it = device.find("identity");
  if (it == device.end() || !it->is_object()) return {};
  const std::string label = textField(*it, "label");
  const std::string confidence = textField(*it, "confidence");
  if (label.empty()) return {};
  return confidence.empty() ? label : label + " (" + confidence + ")";
}

const std::vector<TableColumn>& columns() {
  static const std::vector<TableColumn> all = {
      {"Address", Cut::inTheMiddle}, {"Hardware address", Cut::inTheMiddle}, {"Status", Cut::atTheEnd},
      {"Name", Cut::atTheEnd},       {"Vendor", Cut::atTheEnd},              {"Identity", Cut::atTheEnd},
  };
  return all;
}

const std::vector<GiveWay>& steps() {
  static const std::vector<GiveWay> all = {
      {{kAddress}, kAddressRoom},
      {{kName, kVendor, kIdentity}, 20},
      {{kIdentity}, 12},
      {{kName, kVendor}, 14},
      {{kStatus}, kStatusRoom},
      {{kIdentity}, 0, true},
      {{kName, kVendor}, 10},
      {{kStatus}, 0, true},
      {{kHardware}, 0, true},
      {{kName, kVendor}, 6},
      {{kAddress, kHardware}, 8},
      {{kName, kVendor}, 1},
      {{kAddress, kHardware}, 1},
  };
  return all;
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
  if (const auto offered = document.find("interfaces"); offered != document.end() && offered->is_array()) {
    for (const auto& choice : *offered) {
      if (choice.is_object()) view.interfaces.push_back(textField(choice, "id"));
    }
  }
  for (const auto& device : *devices) {
    if (!device.is_object()) return std::nullopt;
    DeviceRow row{textField(device, "address"), textField(device, "mac"),    textField(device, "status"),
                  textField(device, "name"),    textField(device, "vendor"), identityText(device)};
    // A device without a name of its own is named by its address, which the
    // first column shows already.
    if (row.name == row.address) row.name.clear();
    view.rows.push_back(std::move(row));
  }
  return view;
}

std::string title(const SnapshotView& view) {
  std::string text = std::to_string(view.rows.size()) + (view.rows.size() == 1 ? " device" : " devices");
  if (view.interface.empty()) return text + ", no interface to scan";
  text += " on " + view.interface;
  if (!view.network.empty()) text += " (" + view.network + ")";
  if (view.initial) text += ", still looking";
  return text;
}

std::string summary(const SnapshotView& view, double seconds) {
  SnapshotView final = view;
  final.initial = false;
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  return title(final) + ", scanned in " + time + " s";
}

std::vector<std::string> tableLines(const SnapshotView& view, std::optional<std::size_t> width) {
  std::vector<std::vector<std::string>> rows;
  for (const DeviceRow& row : view.rows) {
    rows.push_back({row.address, row.hardware, row.status, row.name, row.vendor, row.identity});
  }
  std::vector<std::string> lines = {width ? truncated(title(view), *width) : title(view)};
  for (std::string& line : alignedLines(columns(), rows, width, steps())) lines.push_back(std::move(line));
  return lines;
}

}  // namespace veltrane::view
