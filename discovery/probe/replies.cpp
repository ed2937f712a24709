// The SSDP and WS-Discovery reply interpreters: word tables and order of tests.
#include "discovery/probe/replies.h"

#include <algorithm>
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

struct TwoPieces {
  std::string_view first;
  std::string_view second;
};

/// Splits at the first separator that follows a non-empty run, into two
/// non-empty pieces: "::a:b:c" gives "a" and "b:c"; absent when there are
/// fewer. Nothing is allocated: a hostile reply has hundreds of such lines.
std::optional<TwoPieces> splitInTwo(std::string_view text, char separator) {
  const auto begin = text.find_first_not_of(separator);
  if (begin == std::string_view::npos) return std::nullopt;
  text.remove_prefix(begin);
  const auto end = text.find(separator);
  if (end == std::string_view::npos || end + 1 == text.size()) return std::nullopt;
  return TwoPieces{text.substr(0, end), text.substr(end + 1)};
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

// Searched in the bytes rather than the decoded, lower-cased text: lower-casing
// turns no character but A-Z into one of "<!doctype" (only U+0130 and the
// Kelvin sign map to ASCII at all), and decoding neither makes nor hides an
// ASCII byte. So no copy of the document is made.
bool containsDoctype(std::string_view bytes) {
  constexpr std::string_view kDoctype = "<!doctype";
  for (auto at = bytes.find("<!"); at != std::string_view::npos; at = bytes.find("<!", at + 1)) {
    const std::string_view candidate = bytes.substr(at, kDoctype.size());
    if (candidate.size() < kDoctype.size()) return false;
    if (std::equal(candidate.begin(), candidate.end(), kDoctype.begin(), [](char c, char word) {
          return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == word;
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Advertisement> ssdpAdvertisement(std::string_view bytes,
                                               const std::string& address) {
  // Decoding keeps every ASCII byte as it is and makes none, so the status
  // line, the line ends and the colons are found in the bytes themselves,
  // and only the two values kept are ever decoded (by displayText). Empty
  // lines are dropped, so leading line ends do not hide the status line.
  std::string_view text = bytes;
  while (startsWith(text, "\r\n")) text.remove_prefix(2);
  if (!startsWith(text, "HTTP/1.1 200")) return std::nullopt;
  const auto lines = crlfLines(text);

  // A later line with the same key replaces the earlier value.
  std::optional<std::string_view> targetValue;
  std::optional<std::string_view> serverValue;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto pieces = splitInTwo(lines[i], ':');
    if (!pieces) continue;
    const std::string key = lowercased(pieces->first);
    if (key == "st") targetValue = pieces->second;
    if (key == "server") serverValue = pieces->second;
  }

  const std::string target = targetValue ? displayText(*targetValue) : "";
  if (target.empty()) return std::nullopt;
  const Classification classification = ssdpClassification(lowercased(target));

  std::string software = serverValue ? displayText(*serverValue) : "";

  return Advertisement{address, "", "", "", classification.kind, classification.service, "SSDP",
                       std::move(software), ""};
}

std::optional<Advertisement> wsAdvertisement(std::string_view bytes, const std::string& address,
                                             const std::string& requestID) {
  if (bytes.empty() || bytes.front() != '<') return std::nullopt;
  if (containsDoctype(bytes)) return std::nullopt;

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
      const auto pieces = splitInTwo(token, ':');
      if (!pieces || pieces->second != "Computer") continue;
      const auto uri = document.prefixes.find(std::string(pieces->first));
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
