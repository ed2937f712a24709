// The interface inventory: usable interfaces, primary interfaces and their
// routers, link membership, the link fingerprint and the machine's model.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/cli/records.h"
#include "discovery/net/addresses.h"

namespace veltrane {

/// One usable network interface, as `localInterfaces()` builds it.
struct LocalInterface {
  std::string id;
  std::string name;
  uint32_t index = 0;
  std::set<std::string> addresses;
  std::string hardware;
  std::vector<IPv4Network> ipv4;
  std::vector<IPv6Network> ipv6;

  /// What the application is offered for this interface.
  InterfaceChoice choice() const;
  /// Changes whenever the link, its addressing or its routers change.
  std::string scopeFingerprint(const std::set<std::string>& gateways) const;
  /// Whether the address lies on this interface's own link.
  bool directlyConnected(std::string_view address) const;

  bool operator==(const LocalInterface&) const = default;
};

/// Whether the text can name an interface of this system (on Linux: 1 to 15
/// bytes without "/", ":", white space or NUL, and neither "." nor "..").
bool isInterfaceName(std::string_view id);

/// The interfaces that can be scanned, ascending by id.
std::vector<LocalInterface> localInterfaces();

struct PrimaryInterfaces {
  /// Primary interface ids, IPv4 first, then IPv6.
  std::vector<std::string> ids;
  /// Canonical router addresses per primary interface id.
  std::map<std::string, std::set<std::string>> gateways;
};

PrimaryInterfaces primaryInterfaces();

/// The machine's hardware model, cleaned like displayText; computed once.
const std::string& localMacModel();

}  // namespace veltrane
