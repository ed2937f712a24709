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


// A request's document read as it is parsed: only the four fields are kept, so
// what a caller sends costs no more memory than those texts, and nesting deeper
// than `maximumNesting` ends the parse. For a key given twice the last value
// counts, as when a document is read whole.
class RequestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr std::size_t maximumNesting = 64;

  /// Absent unless the document was an object with all four keys of the right types.
  std::optional<CommandRequest> request() const {
    if (!object_ || !identifier_ || !executable_ || !arguments_ || !timeout_) return std::nullopt;
    return CommandRequest{*identifier_, *executable_, *arguments_, *timeout_};
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
  bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
  bool number_float(number_float_t value, const string_t&) override { return number(value); }
  bool binary(binary_t&) override { return false; }  // not in JSON text

  bool string(string_t& value) override {
    if (readingArguments()) {
      // One past the most that validate() accepts is enough for it to refuse.
      if (arguments_ && arguments_->size() <= maximumArguments) arguments_->push_back(std::move(value));
      return true;
    }
    if (!scalar()) return false;
    if (depth_ == 1 && current_ == Key::identifier) identifier_ = std::move(value);
    if (depth_ == 1 && current_ == Key::executable) executable_ = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    return open(false);
  }
  bool start_array(std::size_t) override { return depth_ > 0 && open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    current_ = name == "identifier"   ? Key::identifier
               : name == "executable" ? Key::executable
               : name == "arguments"  ? Key::arguments
               : name == "timeout"    ? Key::timeout
                                      : Key::other;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Key { other, identifier, executable, arguments, timeout };

  bool open(bool array) {
    if (depth_ >= maximumNesting) return false;
    if (readingArguments()) {
      arguments_.reset();  // an argument that is not a string
    } else if (depth_ == 1) {
      forgetCurrent();
      if (array && current_ == Key::arguments) {
        arguments_.emplace();
        argumentsOpen_ = true;
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 1) argumentsOpen_ = false;
    return true;
  }

  // Any value that is not a container: the document itself must not be one.
  bool scalar() {
    if (readingArguments()) arguments_.reset();
    else if (depth_ == 1) forgetCurrent();
    return depth_ > 0;
  }

  bool number(double value) {
    if (!scalar()) return false;
    if (depth_ == 1 && current_ == Key::timeout) timeout_ = value;
    return true;
  }

  bool readingArguments() const { return depth_ == 2 && argumentsOpen_; }

  // A later value of a key replaces the earlier one, whatever its type.
  void forgetCurrent() {
    if (current_ == Key::identifier) identifier_.reset();
    if (current_ == Key::executable) executable_.reset();
    if (current_ == Key::arguments) arguments_.reset();
    if (current_ == Key::timeout) timeout_.reset();
  }

  std::size_t depth_ = 0;  // containers open
  bool object_ = false;
  Key current_ = Key::other;  // the last key of the document's object
  bool argumentsOpen_ = false;  // the elements of "arguments" are being read
  std::optional<std::string> identifier_;
  std::optional<std::string> executable_;
  std::optional<std::vector<std::string>> arguments_;
  std::optional<double> timeout_;
};

}  // namespace

std::string leadingBytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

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
  RequestReader reader;
  if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader)) return std::nullopt;
  return reader.request();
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
