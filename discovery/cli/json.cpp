// nlohmann/json writes NaN and infinities as null and leaves "/" alone; the
// documents of this tool must do neither, so both are mended here, once.
#include "discovery/cli/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace veltrane {
namespace {

bool allFinite(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& element : value) {
        if (!allFinite(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool containsNull(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (containsNull(element)) return true;
    }
  }
  return false;
}

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates,
// nothing above U+10FFFF. The general encoder copies such text unchanged.
bool isWellFormedUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > n || s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

/// Writes JSON values into one text, as the general encoder would.
class Writer {
 public:
  std::string out;

  void raw(std::string_view text) { out.append(text); }

  void string(std::string_view text) {
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
    }) && isWellFormedUTF8(text);
    if (!plain) {
      // Escapes and replacement of broken UTF-8 exactly as the general encoder does them.
      solidus(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
    out += '"';
    solidus(text);
    out += '"';
  }

  void strings(const std::vector<std::string>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      string(values[i]);
    }
    out += ']';
  }

  void boolean(bool value) { raw(value ? "true" : "false"); }

  template <class Integer>
  void integer(Integer value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
  }

  /// False for a number the document may not hold.
  bool number(double value) {
    if (!std::isfinite(value)) return false;
    // The general encoder's own shortest round-trip form.
    std::array<char, 64> buffer{};
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    return true;
  }

  /// `"key":`, preceded by a comma unless it opens its object.
  void key(std::string_view name, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out.append(name);
    out += "\":";
  }

 private:
  void solidus(std::string_view text) {
    for (char c : text) {
      if (c == '/') out += '\\';
      out += c;
    }
  }
};

bool writeVendorInfo(Writer& w, const VendorInfo& info) {
  w.key("count", true);
  w.integer(info.count);
  if (info.downloadedAt) {
    w.key("downloadedAt");
    if (!w.number(*info.downloadedAt)) return false;
  }
  if (info.sourceDate) {
    w.key("sourceDate");
    if (!w.number(*info.sourceDate)) return false;
  }
  return true;
}

// Keys in the sorted order in which the general encoder writes them.
bool writeDevice(Writer& w, const Device& device) {
  w.raw("{");
  w.key("address", true);
  w.string(device.address);
  if (device.addressSort) {
    w.key("addressSort");
    w.integer(*device.addressSort);
  }
  w.key("addresses");
  w.strings(device.addresses);
  if (device.checkAddress) {
    w.key("checkAddress");
    w.string(*device.checkAddress);
  }
  w.key("hosts");
  w.strings(device.hosts);
  w.key("id");
  w.string(device.id);
  w.key("identity");
  w.raw("{");
  w.key("category", true);
  w.string(device.identity.category);
  w.key("confidence");
  w.string(device.identity.confidence);
  w.key("evidence");
  w.strings(device.identity.evidence);
  w.key("label");
  w.string(device.identity.label);
  w.raw("}");
  if (device.lastSeen) {
    w.key("lastSeen");
    if (!w.number(*device.lastSeen)) return false;
  }
  w.key("localMAC");
  w.boolean(device.localMAC);
  w.key("mac");
  w.string(device.mac);
  w.key("models");
  w.strings(device.models);
  w.key("name");
  w.string(device.name);
  w.key("names");
  w.strings(device.names);
  w.key("services");
  w.strings(device.services);
  w.key("software");
  w.strings(device.software);
  w.key("sources");
  w.strings(device.sources);
  w.key("status");
  w.string(device.status);
  w.key("vendor");
  w.string(device.vendor);
  w.raw("}");
  return true;
}

}  // namespace

Expected<std::string, EncodingError> encodeSnapshot(const Snapshot& snapshot) {
  Writer w;
  w.out.reserve(512 + snapshot.devices.size() * 640);
  w.raw("{");
  w.key("accessDenied", true);
  w.boolean(snapshot.accessDenied);
  w.key("activeIPv4");
  w.boolean(snapshot.activeIPv4);
  w.key("devices");
  w.raw("[");
  for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
    if (i > 0) w.raw(",");
    if (!writeDevice(w, *snapshot.devices[i])) return unexpected(EncodingError{});
  }
  w.raw("]");
  w.key("initial");
  w.boolean(snapshot.initial);
  w.key("interface");
  w.string(snapshot.interface);
  w.key("interfaces");
  w.raw("[");
  for (std::size_t i = 0; i < snapshot.interfaces.size(); ++i) {
    const InterfaceChoice& choice = snapshot.interfaces[i];
    w.raw(i > 0 ? ",{" : "{");
    w.key("id", true);
    w.string(choice.id);
    w.key("name");
    w.string(choice.name);
    w.key("network");
    w.string(choice.network);
    w.raw("}");
  }
  w.raw("]");
  w.key("linkIdentity");
  w.string(snapshot.linkIdentity);
  w.key("network");
  w.string(snapshot.network);
  w.key("scannedAt");
  if (!w.number(snapshot.scannedAt)) return unexpected(EncodingError{});
  w.key("vendorInfo");
  w.raw("{");
  if (!writeVendorInfo(w, snapshot.vendorInfo)) return unexpected(EncodingError{});
  w.raw("}}");
  return std::move(w.out);
}

std::string EncodingError::description() const {
  return "The data couldn’t be written because it isn’t in the correct format.";
}

Expected<std::string, EncodingError> encodeDocument(const nlohmann::json& document) {
  if (!allFinite(document) || containsNull(document)) return unexpected(EncodingError{});
  const std::string compact =
      document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Outside strings a compact document has no "/", so one pass suffices.
  std::string out;
  out.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace veltrane
