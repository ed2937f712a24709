// Decoding and validation of command requests, and the JSON form of snapshots.
#include "helper/command_request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "helper/base64.h"

namespace veltrane::helper {

namespace {

constexpr std::size_t maximumExecutableBytes = 4095;
constexpr std::size_t maximumArguments = 4096;
constexpr std::size_t maximumArgumentBytes = 1048576;
constexpr double minimumTimeout = 1;
constexpr double maximumTimeout = 86400;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits separated by "-".
bool parsesAsUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

bool containsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Appends `text` with every solidus written as \/. Outside strings a solidus never
// occurs in a snapshot document, so this may run over whole JSON values.
void appendEscapingSolidus(Bytes& to, std::string_view text) {
  for (;;) {
    auto slash = text.find('/');
    auto piece = text.substr(0, slash);
    to.insert(to.end(), piece.begin(), piece.end());
    if (slash == std::string_view::npos) return;
    to.push_back('\\');
    to.push_back('/');
    text.remove_prefix(slash + 1);
  }
}

// At most `limit` bytes of UTF-8 `text`, without a character cut in two.
std::string leadingBytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string HelperError::description() const {
  switch (kind) {
    case Case::spawnFailed: return "spawnFailed(" + std::to_string(code) + ")";
    case Case::invalidRequest: return "invalidRequest";
  }
  return "invalidRequest";
}

Result<void, HelperError> CommandRequest::validate() const {
  if (!parsesAsUUID(identifier)) return failed(HelperError::invalidRequest());
  if (executable.empty() || executable.front() != '/') return failed(HelperError::invalidRequest());
  if (containsNul(executable)) return failed(HelperError::invalidRequest());
  if (executable.size() > maximumExecutableBytes) return failed(HelperError::invalidRequest());
  if (arguments.size() > maximumArguments) return failed(HelperError::invalidRequest());
  std::size_t argumentBytes = 0;
  for (const auto& argument : arguments) argumentBytes += argument.size();
  if (argumentBytes > maximumArgumentBytes) return failed(HelperError::invalidRequest());
  for (const auto& argument : arguments) {
    if (containsNul(argument)) return failed(HelperError::invalidRequest());
  }
  if (!std::isfinite(timeout) || timeout < minimumTimeout || timeout > maximumTimeout) {
    return failed(HelperError::invalidRequest());
  }
  return {};
}

std::optional<CommandRequest> decodeCommandRequest(const Bytes& bytes) {
  auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto identifier = document.find("identifier");
  auto executable = document.find("executable");
  auto arguments = document.find("arguments");
  auto timeout = document.find("timeout");
  if (identifier == document.end() || !identifier->is_string()) return std::nullopt;
  if (executable == document.end() || !executable->is_string()) return std::nullopt;
  if (arguments == document.end() || !arguments->is_array()) return std::nullopt;
  if (timeout == document.end() || !timeout->is_number()) return std::nullopt;
  CommandRequest request;
  request.identifier = identifier->get<std::string>();
  request.executable = executable->get<std::string>();
  request.arguments.reserve(arguments->size());
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return std::nullopt;
    request.arguments.push_back(argument.get<std::string>());
  }
  request.timeout = timeout->get<double>();
  return request;
}

CommandSnapshot CommandSnapshot::failure(const std::string& identifier, const std::string& message,
                                         std::int32_t code) {
  return {leadingBytes(identifier, echoedIdentifierLimit), true, code, {}, message};
}

Bytes CommandSnapshot::encoded() const {
  std::string identifierText;
  std::string errorText;
  try {
    identifierText = nlohmann::json(identifier).dump();
    errorText = nlohmann::json(error).dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // text that is not UTF-8 cannot be a JSON string
  }
  // Written by hand around the texts: the output's Base64 needs no escaping but
  // the solidus, and may be 22 MB long.
  std::string outputText = base64Encode(output);
  std::size_t escapedOutput = outputText.size() + static_cast<std::size_t>(
                                                      std::count(outputText.begin(), outputText.end(), '/'));
  if (escapedOutput > encodedLimit) return {};
  Bytes bytes;
  bytes.reserve(escapedOutput + identifierText.size() + errorText.size() + 96);
  appendEscapingSolidus(bytes, "{\"identifier\":");
  appendEscapingSolidus(bytes, identifierText);
  appendEscapingSolidus(bytes, std::string(",\"finished\":") + (finished ? "true" : "false"));
  appendEscapingSolidus(bytes, ",\"exitCode\":" + std::to_string(exitCode));
  appendEscapingSolidus(bytes, ",\"output\":\"");
  appendEscapingSolidus(bytes, outputText);
  appendEscapingSolidus(bytes, "\",\"error\":");
  appendEscapingSolidus(bytes, errorText);
  appendEscapingSolidus(bytes, "}");
  if (bytes.size() > encodedLimit) return {};
  return bytes;
}

}  // namespace veltrane::helper
