// What SSDP search responses and WS-Discovery ProbeMatches say about their senders.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "discovery/probe/advertisement.h"
#include "discovery/probe/xml_parser.h"

namespace veltrane {

/// A unicast search response ("HTTP/1.1 200") with a search target, or absent.
std::optional<Advertisement> ssdpAdvertisement(std::string_view bytes, const std::string& address);

/// A reply to the Probe identified by `requestID`, or absent.
std::optional<Advertisement> wsAdvertisement(std::string_view bytes, const std::string& address,
                                             const std::string& requestID);

/// Collects the text of the recognised elements of one WS-Discovery reply and
/// the namespace prefixes it declares; one fresh instance per datagram.
class DiscoveryXML : public XMLParserDelegate {
 public:
  static constexpr std::size_t kTextLimit = 4096;

  std::map<std::string, std::string> values;
  std::map<std::string, std::string> prefixes;
  std::optional<std::string> reading;
  const std::set<std::string> recognized{"RelatesTo", "Types", "Scopes"};

  void didStartMappingPrefix(const std::string& prefix, const std::string& uri) override;
  void didStartElement(const std::string& elementName, const std::string& namespaceURI,
                       const std::string& qualifiedName) override;
  void foundCharacters(std::string_view text) override;
  void didEndElement(const std::string& elementName, const std::string& namespaceURI,
                     const std::string& qualifiedName) override;

 private:
  // Characters collected so far per element name, so the bound costs no rescans.
  std::map<std::string, std::size_t> collected_;
};

}  // namespace veltrane
