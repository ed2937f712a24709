// Tables of the "info", "vendor-info" and "check-services" documents.
#include "view/document_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "view/terminal_text.h"
#include "view/text_table.h"

namespace veltrane::view {
namespace {

std::string textField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? printable(it->get<std::string>()) : std::string();
}

std::optional<double> numberField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

/// 38904 as "38,904"; a count no registry can have as the tool wrote it.
std::string grouped(double value) {
  if (value < 0 || value > 1e15 || value != std::floor(value)) return numberText(value);
  std::string digits = std::to_string(static_cast<long long>(value));
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

constexpr std::size_t kLabelWidth = 17;

/// "Label" padded so that the values of a block of such lines line up.
std::string labelled(std::string_view label, const std::string& value) {
  std::string line(label);
  line.append(kLabelWidth > label.size() ? kLabelWidth - label.size() : 1, ' ');
  return line + value;
}

/// A labelled line, its value wrapped at spaces to fit `width`, the
/// following lines indented under the value.
std::vector<std::string> labelledLines(std::string_view label, const std::string& value,
                                       std::optional<std::size_t> width) {
  const std::string first = labelled(label, value);
  if (!width || displayWidth(first) <= *width || *width <= kLabelWidth + 8) return {first};
  const std::size_t room = *width - kLabelWidth;
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(' ', start);
    if (end == std::string::npos) end = value.size();
    const std::string word = value.substr(start, end - start);
    if (!line.empty() && displayWidth(line) + 1 + displayWidth(word) > room) {
      lines.push_back(std::move(line));
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lines[i] = i == 0 ? labelled(label, lines[i]) : std::string(kLabelWidth, ' ') + lines[i];
  }
  return lines;
}

std::vector<std::string> fitted(std::vector<std::string> lines, std::optional<std::size_t> width) {
  if (width) {
    for (std::string& line : lines) line = truncated(line, *width);
  }
  return lines;
}

/// The services the tool checks, in its order; the view knows them by port.
struct KnownService {
  int port;
  const char* name;
};
constexpr KnownService kServices[] = {
    {445, "SMB file sharing"}, {554, "RTSP video streaming"},  {631, "IPP printing"},
    {3389, "Remote Desktop"},  {5900, "Screen Sharing or VNC"}, {9100, "Direct printing"},
};

/// The port of a service text of the tool, "IPP printing (TCP 631)".
std::optional<int> portOf(const std::string& service) {
  const std::size_t at = service.rfind("(TCP ");
  if (at == std::string::npos || !service.ends_with(")")) return std::nullopt;
  const std::string digits = service.substr(at + 5, service.size() - at - 6);
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
    return std::nullopt;
  }
  return std::stoi(digits);
}

/// The texts of a list of texts; what is not a text is passed over.
std::vector<std::string> textList(const nlohmann::json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const auto& item : list) {
    if (item.is_string()) texts.push_back(printable(item.get<std::string>()));
  }
  return texts;
}

}  // namespace

std::string dateText(double seconds) {
  // Beyond a few hundred million years no calendar helps, and no time_t holds it.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return numberText(seconds) + " s since 1970";
  const auto whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) return numberText(seconds) + " s since 1970";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return {};
  return text;
}

std::optional<std::vector<std::string>> vendorLines(const nlohmann::json& document, std::optional<std::size_t> width) {
  if (!document.is_object()) return std::nullopt;
  const auto count = numberField(document, "count");
  if (!count) return std::nullopt;
  std::vector<std::string> lines;
  lines.push_back(labelled("Vendor registry", *count > 0 ? grouped(*count) + " prefixes" : "none usable (0 prefixes)"));
  const auto published = numberField(document, "sourceDate");
  lines.push_back(labelled("Published", published ? dateText(*published) : "unknown"));
  const auto downloaded = numberField(document, "downloadedAt");
  for (std::string& line : labelledLines("Downloaded", downloaded ? dateText(*downloaded)
                                                                  : "never: the registry shipped with the tool",
                                         width)) {
    lines.push_back(std::move(line));
  }
  return fitted(std::move(lines), width);
}

std::optional<std::vector<std::string>> infoLines(const nlohmann::json& document, std::optional<std::size_t> width) {
  if (!document.is_object()) return std::nullopt;
  const auto interfaces = document.find("interfaces");
  if (interfaces == document.end() || !interfaces->is_array()) return std::nullopt;
  struct Offered {
    std::string id, name, network;
  };
  std::vector<Offered> offered;
  for (const auto& choice : *interfaces) {
    if (!choice.is_object()) return std::nullopt;
    offered.push_back({textField(choice, "id"), textField(choice, "name"), textField(choice, "network")});
  }

  // The tool's own reading of the routes; an older tool gives none, and then
  // the view shows none rather than reading the routes by rules of its own.
  // Ids compare as shown, after printable(), as those of the interfaces do.
  const auto primaryList = document.find("primary");
  const bool routesKnown = primaryList != document.end() && primaryList->is_array();
  std::set<std::string> primary;
  std::map<std::string, std::string> routers;  // by interface id, joined for the table
  if (routesKnown) {
    for (std::string& id : textList(*primaryList)) primary.insert(std::move(id));
    if (const auto gateways = document.find("gateways"); gateways != document.end() && gateways->is_object()) {
      for (const auto& [id, list] : gateways->items()) {
        std::string& joined = routers[printable(id)];
        for (const std::string& router : textList(list)) joined += (joined.empty() ? "" : ", ") + router;
      }
    }
  }
  const std::string automatic = textField(document, "auto");

  std::vector<std::vector<std::string>> rows;
  for (const Offered& o : offered) {
    std::vector<std::string> row = {o.id, o.name, o.network};
    if (routesKnown) {
      row.push_back(primary.contains(o.id) ? "yes" : "");
      const auto through = routers.find(o.id);
      row.push_back(through != routers.end() ? through->second : "");
    }
    rows.push_back(std::move(row));
  }

  std::vector<std::string> lines;
  if (offered.empty()) {
    lines.push_back("No interface can be scanned");
  } else {
    lines.push_back(std::to_string(offered.size()) + (offered.size() == 1 ? " interface" : " interfaces") +
                    (automatic.empty() ? "" : "; auto stands for " + automatic));
    static const std::vector<TableColumn> withRoutes = {
        {"Interface"}, {"Name"}, {"Network"}, {"Primary"}, {"Router", Cut::inTheMiddle}};
    static const std::vector<TableColumn> withoutRoutes = {{"Interface"}, {"Name"}, {"Network"}};
    // Interface names stay whole as long as anything else can give way.
    static const std::vector<GiveWay> steps = {{{4}, 15}, {{1}, 8}, {{1}, 0, true}, {{4}, 11},
                                               {{3}, 4},  {{2, 4}, 6}, {{2, 3, 4}, 1}};
    for (std::string& line : alignedLines(routesKnown ? withRoutes : withoutRoutes, rows, width, steps)) {
      lines.push_back(std::move(line));
    }
  }
  lines.push_back("");
  const auto vendor = document.find("vendorInfo");
  if (vendor != document.end()) {
    if (auto registry = vendorLines(*vendor, width)) lines.insert(lines.end(), registry->begin(), registry->end());
  }
  return fitted(std::move(lines), width);
}

std::optional<std::vector<std::string>> serviceLines(const nlohmann::json& document, const std::string& interface,
                                                     const std::string& hardware, std::optional<std::size_t> width) {
  if (!document.is_object()) return std::nullopt;
  const auto services = document.find("services");
  if (services == document.end() || !services->is_array() || !document.contains("address")) return std::nullopt;
  std::map<int, std::string> open;  // port, the tool's text
  std::vector<std::string> others;  // texts without a port the view knows
  for (const auto& service : *services) {
    if (!service.is_string()) return std::nullopt;
    const std::string text = printable(service.get<std::string>());
    if (const auto port = portOf(text)) {
      open[*port] = text;
    } else {
      others.push_back(text);
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (const KnownService& known : kServices) {
    rows.push_back({std::to_string(known.port), known.name, open.contains(known.port) ? "open" : "no connection"});
    open.erase(known.port);
  }
  for (const auto& [port, text] : open) rows.push_back({std::to_string(port), text, "open"});
  for (const std::string& text : others) rows.push_back({"", text, "open"});

  const auto answered = std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row[2] == "open"; });
  std::vector<std::string> lines;
  lines.push_back(textField(document, "address") + " (" + printable(hardware) + ") on " + printable(interface) + ": " +
                  std::to_string(answered) + " of " + std::to_string(rows.size()) + " services open");
  static const std::vector<TableColumn> columns = {{"Port"}, {"Service"}, {"Answer"}};
  static const std::vector<GiveWay> steps = {{{1}, 1}};
  for (std::string& line : alignedLines(columns, rows, width, steps)) lines.push_back(std::move(line));
  lines.push_back("");
  const auto identity = document.find("identity");
  if (identity != document.end() && identity->is_object() && !textField(*identity, "label").empty()) {
    std::string text = textField(*identity, "label");
    if (const std::string confidence = textField(*identity, "confidence"); !confidence.empty()) {
      text += " (" + confidence + ")";
    }
    if (const auto evidence = identity->find("evidence"); evidence != identity->end() && evidence->is_array()) {
      std::string_view separator = ": ";
      for (const auto& sentence : *evidence) {
        if (!sentence.is_string()) continue;
        text += std::string(separator) + printable(sentence.get<std::string>());
        separator = " ";
      }
    }
    for (std::string& line : labelledLines("Suggests", text, width)) lines.push_back(std::move(line));
  } else {
    for (std::string& line : labelledLines("Suggests", "nothing: the open ports tell no kind of device", width)) {
      lines.push_back(std::move(line));
    }
  }
  if (const auto checked = numberField(document, "checkedAt")) lines.push_back(labelled("Checked", dateText(*checked)));
  return fitted(std::move(lines), width);
}

}  // namespace veltrane::view
