// Download addresses and the generator banner, derived from `origin`.
#include "discovery/vendors/vendor_origin.h"

#include <algorithm>
#include <string>

#include "discovery/net/addresses.h"

namespace veltrane {

std::string_view hostOf(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = address.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

namespace {

/// "." or "..", with any dot written as "%2e" as well.
bool isDotSegment(std::string_view segment) {
  std::string dots;
  while (!segment.empty() && dots.size() <= 2) {
    if (segment.starts_with('.')) {
      segment.remove_prefix(1);
    } else if (segment.starts_with("%2e") || segment.starts_with("%2E")) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    dots += '.';
  }
  return segment.empty() && (dots == "." || dots == "..");
}

// Printable ASCII without space, and without what would end the path (a
// query or fragment), quote it, or split the build setting into a CMake list.
bool isOriginCharacter(char c) { return c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '"' && c != ';'; }

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

/// A host name of lower-case letters, digits, "-", "_" and non-empty labels
/// between dots; or an IPv4 address, which is what a host is taken for when
/// every label begins with a digit (libcurl reads "127.1", "2130706433" and
/// "0x7f.0.0.1" as 127.0.0.1), written as the dotted quad it is.
bool isUsableHostName(std::string_view host) {
  if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameCharacter)) return false;
  bool numeric = true;
  for (std::string_view rest = host;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return false;
    numeric = numeric && label.front() >= '0' && label.front() <= '9';
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!numeric) return true;
  const auto value = ipv4Value(host);
  return value && ipv4String(*value) == host;
}

/// An IPv6 address written as it reads back (lower case, shortest form),
/// without an IPv4 address inside: libcurl writes [0:0::1] as [::1].
bool isUsableIPv6Literal(std::string_view text) {
  if (text.find('.') != std::string_view::npos) return false;
  const auto canonical = canonicalIP(text, "");
  return canonical && *canonical == text;
}

/// A port as libcurl writes it back: 1 to 65535, without leading zeros.
bool isUsablePort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(port)) <= 65535;
}

/// Host and port of an authority that libcurl keeps as it is.
bool isUsableAuthority(std::string_view authority) {
  // User information would be sent, and written into every cached copy.
  if (authority.find('@') != std::string_view::npos) return false;
  // The generator writes the host in lower case in its banner.
  if (std::any_of(authority.begin(), authority.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  std::string_view afterHost;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !isUsableIPv6Literal(authority.substr(1, close - 1))) return false;
    afterHost = authority.substr(close + 1);
  } else {
    const std::size_t colon = std::min(authority.find(':'), authority.size());
    if (!isUsableHostName(authority.substr(0, colon))) return false;
    afterHost = authority.substr(colon);
  }
  if (afterHost.empty()) return true;
  return afterHost.front() == ':' && isUsablePort(afterHost.substr(1));
}

}  // namespace

bool isUsableOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return false;
  if (!std::all_of(origin.begin(), origin.end(), isOriginCharacter)) return false;
  const std::string_view rest = origin.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !isUsableAuthority(rest.substr(0, slash))) return false;
  std::string_view path = rest.substr(slash + 1);
  if (!path.empty() && !path.ends_with('/')) return false;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    if (isDotSegment(path.substr(0, end))) return false;
    path.remove_prefix(end + 1);
  }
  return true;
}

std::string appendingPathComponent(std::string_view base, std::string_view component) {
  std::string address(base);
  if (!address.ends_with('/')) address += '/';
  address += component;
  return address;
}

std::string generatorBanner(std::string_view origin) {
  return "# Generated by " + std::string(hostOf(origin)) + ".";
}

}  // namespace veltrane
