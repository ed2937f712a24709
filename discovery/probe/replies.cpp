// The SSDP and WS-Discovery reply interpreters: word tables and order of tests.
#include "discovery/probe/replies.h"

#include <vector>

#include "discovery/net/text.h"

namespace veltrane {
namespace {

struct Classification {
  std::string kind;
  std::string service;
};

// First row whose condition holds on the lower-cased ST value decides.
Classification ssdpClassification(const std::string& target) {
  if (contains(target, ":internetgatewaydevice:")) return {"Router", "Internet Gateway"};
  for (const char* word : {":mediastreamer:", ":mediarenderer:", ":mediaserver:", ":dial:"}) {
    if (contains(target, word)) return {"Media device", "Media discovery"};
  }
  if (contains(target, ":printer:")) return {"Printer", "UPnP printing"};
  return {"", "UPnP"};
}

// First row whose condition holds on the lower-cased Types text decides.
Classification wsClassification(const std::string& types) {
  if (contains(types, "networkvideotransmitter")) return {"Network camera", "ONVIF video"};
  if (contains(types, "printdevice")) return {"Printer", "WS-Discovery"};
  if (contains(types, "scandevice")) return {"Scanner", "WS-Discovery"};
  if (contains(types, ":computer")) return {"Computer", "WS-Discovery"};
  return {"", "WS-Discovery"};
}

constexpr std::string_view kWindowsNamespace = "http://schemas.microsoft.com/windows/pub/2005/07";
constexpr std::string_view kOnvifScopePrefix = "onvif://www.onvif.org/";

/// Splits at the first separator that follows a non-empty run, into at most
/// two pieces, dropping empty pieces: "::a:b:c" gives "a" and "b:c".
std::vector<std::string_view> splitOnce(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  const auto begin = text.find_first_not_of(separator);
  if (begin == std::string_view::npos) return pieces;
  text.remove_prefix(begin);
  const auto end = text.find(separator);
  pieces.push_back(text.substr(0, end));
  if (end != std::string_view::npos && end + 1 < text.size()) {
    pieces.push_back(text.substr(end + 1));
  }
  return pieces;
}

/// Splits at every separator, dropping empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

/// Lines separated by CR LF; a lone LF stays inside its line; empty lines dropped.
std::vector<std::string_view> crlfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::size_t scalarCount(std::string_view utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::optional<Advertisement> ssdpAdvertisement(std::string_view bytes,
                                               const std::string& address) {
  const std::string text = decodeUTF8(bytes);
  const auto lines = crlfLines(text);
  if (lines.empty() || !startsWith(lines.front(), "HTTP/1.1 200")) return std::nullopt;

  std::map<std::string, std::string> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto pieces = splitOnce(lines[i], ':');
    if (pieces.size() != 2) continue;
    headers[lowercased(pieces[0])] = displayText(pieces[1]);
  }

  const auto target = headers.find("st");
  if (target == headers.end() || target->second.empty()) return std::nullopt;
  const Classification classification = ssdpClassification(lowercased(target->second));

  const auto server = headers.find("server");
  std::string software = server == headers.end() ? "" : server->second;

  return Advertisement{address, "", "", "", classification.kind, classification.service, "SSDP",
                       std::move(software), ""};
}

std::optional<Advertisement> wsAdvertisement(std::string_view bytes, const std::string& address,
                                             const std::string& requestID) {
  if (bytes.empty() || bytes.front() != '<') return std::nullopt;
  if (contains(lowercased(decodeUTF8(bytes)), "<!doctype")) return std::nullopt;

  DiscoveryXML document;
  XMLParser parser(bytes);
  parser.setDelegate(&document);
  if (!parser.parse()) return std::nullopt;

  const auto relatesTo = document.values.find("RelatesTo");
  if (relatesTo == document.values.end() || trimmingWhitespace(relatesTo->second) != requestID) {
    return std::nullopt;
  }

  const auto typesValue = document.values.find("Types");
  const std::string types =
      typesValue == document.values.end() ? "" : lowercased(typesValue->second);

  bool windows = false;
  if (typesValue != document.values.end()) {
    for (const std::string& token : splitWhitespace(typesValue->second)) {
      const auto pieces = splitOnce(token, ':');
      if (pieces.size() != 2 || pieces[1] != "Computer") continue;
      const auto uri = document.prefixes.find(std::string(pieces[0]));
      if (uri != document.prefixes.end() && uri->second == kWindowsNamespace) {
        windows = true;
        break;
      }
    }
  }

  std::map<std::string, std::string> scopes;
  if (const auto scopesValue = document.values.find("Scopes");
      scopesValue != document.values.end()) {
    for (const std::string& token : splitWhitespace(scopesValue->second)) {
      if (!startsWith(token, kOnvifScopePrefix)) continue;
      const auto pieces = splitDroppingEmpty(token, '/');
      if (pieces.size() < 4) continue;
      const std::string key(pieces[pieces.size() - 2]);
      const std::string_view raw = pieces.back();
      if (key != "name" && key != "hardware") continue;
      scopes[key] = displayText(removingPercentEncoding(raw).value_or(std::string(raw)));
    }
  }

  const Classification classification = wsClassification(types);
  return Advertisement{address,
                       scopes["name"],
                       "",
                       scopes["hardware"],
                       classification.kind,
                       classification.service,
                       "WS-Discovery",
                       "",
                       windows ? "Windows" : ""};
}

void DiscoveryXML::didStartMappingPrefix(const std::string& prefix, const std::string& uri) {
  prefixes[prefix] = uri;
}

void DiscoveryXML::didStartElement(const std::string& elementName, const std::string&,
                                   const std::string&) {
  if (recognized.contains(elementName)) reading = elementName;
}

void DiscoveryXML::foundCharacters(std::string_view text) {
  if (!reading) return;
  std::size_t& length = collected_[*reading];
  if (length >= kTextLimit) return;
  values[*reading].append(text);
  length += scalarCount(text);
}

void DiscoveryXML::didEndElement(const std::string& elementName, const std::string&,
                                 const std::string&) {
  if (reading == elementName) reading.reset();
}

}  // namespace veltrane
