// What a client asks the helper to run, what it gets back, and the helper's error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/result.h"

namespace veltrane::helper {

using Bytes = std::vector<std::uint8_t>;

/// The helper's error type. It carries no message; `description()` is its plain
/// textual form ("invalidRequest", "spawnFailed(2)").
struct HelperError {
  enum class Case { spawnFailed, invalidRequest };

  Case kind = Case::invalidRequest;
  std::int32_t code = 0;  // the system error number of spawnFailed

  static HelperError spawnFailed(std::int32_t code) { return {Case::spawnFailed, code}; }
  static HelperError invalidRequest() { return {Case::invalidRequest, 0}; }

  std::string description() const;
  bool operator==(const HelperError&) const = default;
};

/// One command to run.
struct CommandRequest {
  std::string identifier;  // a UUID in text form, compared as exact text
  std::string executable;  // absolute path
  std::vector<std::string> arguments;  // after argument 0, which is the executable itself
  double timeout = 0;  // seconds from the start of the command

  /// Checks the request before anything is started; nothing is repaired.
  Result<void, HelperError> validate() const;

  bool operator==(const CommandRequest&) const = default;
};

/// Strict decoding: all four keys present with the right JSON types, others ignored;
/// for a repeated key the last value counts. Absent when the bytes are not such a
/// document or nest deeper than 64 levels. Only the four fields are kept, and of
/// the arguments no more than one past the 4,096 that validate() allows.
std::optional<CommandRequest> decodeCommandRequest(const Bytes& bytes);

/// At most `limit` bytes of UTF-8 `text`, without a character cut in two.
std::string leadingBytes(const std::string& text, std::size_t limit);

/// The state of one operation at one moment.
struct CommandSnapshot {
  /// The system bus refuses a larger message (32 MiB, dbus-daemon's default) and
  /// drops the connection that sent it; an encoded snapshot stays well below.
  static constexpr std::size_t encodedLimit = 26214400;
  /// The room for the output's text in an encoded snapshot (24 MiB): a full 16 MiB
  /// of ordinary output fits, output whose Base64 is mostly "/" stops earlier.
  static constexpr std::size_t encodedOutputLimit = 25165824;
  /// The most of a caller's identifier that a failure echoes: a UUID's length.
  static constexpr std::size_t echoedIdentifierLimit = 36;

  std::string identifier;
  bool finished = false;
  std::int32_t exitCode = -1;
  Bytes output;  // standard output and standard error, interleaved, at most 16 MiB
  std::string error;

  /// A finished snapshot with `message`; of `identifier` it keeps at most the
  /// first `echoedIdentifierLimit` bytes, cut between characters.
  static CommandSnapshot failure(const std::string& identifier, const std::string& message,
                                 std::int32_t code = -1);

  /// The compact JSON form; zero bytes when it cannot be encoded or would be
  /// longer than `encodedLimit`.
  Bytes encoded() const;

  bool operator==(const CommandSnapshot&) const = default;
};

}  // namespace veltrane::helper
