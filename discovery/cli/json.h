// The one JSON encoder of the discovery tool: compact, keys sorted at every
// level, UTF-8 text, "\/" for the solidus, no null, finite numbers only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "discovery/cli/expected.h"

namespace veltrane {

/// The value could not be encoded (a non-finite number).
struct EncodingError {
  std::string description() const;
};

/// Encodes one document; no line feed is appended.
Expected<std::string, EncodingError> encodeDocument(const nlohmann::json& document);

}  // namespace veltrane
