// The computer's user-visible name on Linux: the pretty host name kept in
// /etc/machine-info, else the kernel's host name.
#include <unistd.h>

#include <fstream>
#include <string>

#include "discovery/cli/device_rows.h"
#include "discovery/net/text.h"

namespace veltrane {
namespace {

// machine-info is an environment-style file: KEY=value, the value optionally
// in single or double quotes, backslash escapes inside double quotes.
std::optional<std::string> prettyHostName(const char* path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!startsWith(line, key)) continue;
    std::string_view raw = std::string_view(line).substr(key.size());
    std::string value;
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = raw.substr(1, raw.size() - 2);
    } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = raw;
    }
    value = displayText(value);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> localizedHostName() {
  if (auto pretty = prettyHostName("/etc/machine-info")) return pretty;
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name = displayText(buffer);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace veltrane
