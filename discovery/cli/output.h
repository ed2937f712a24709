// Standard output of the tool, and `emit`: one document per line.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "discovery/cli/expected.h"
#include "discovery/cli/records.h"

namespace veltrane {

/// A failed print: the document could not be encoded or written.
struct EmitError {
  std::string message;
  std::string description() const { return message; }
};

/// Where documents go; the real one is the process's standard output.
class Output {
 public:
  virtual ~Output() = default;
  /// Writes all bytes or reports the system error number.
  virtual Expected<void, int> write(std::string_view bytes) = 0;
};

/// Writes to descriptor 1, retrying partial writes.
class StandardOutput final : public Output {
 public:
  Expected<void, int> write(std::string_view bytes) override;
};

/// Encodes the document, writes it, then writes one line feed.
Expected<void, EmitError> emit(Output& output, const nlohmann::json& document);
Expected<void, EmitError> emit(Output& output, const Snapshot& snapshot);

}  // namespace veltrane
