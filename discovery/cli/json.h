// The one JSON encoder of the discovery tool: compact, keys sorted at every
// level, UTF-8 text, "\/" for the solidus, no null, finite numbers only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "discovery/cli/expected.h"
#include "discovery/cli/records.h"

namespace veltrane {

/// The value could not be encoded (a non-finite number).
struct EncodingError {
  std::string description() const;
};

/// Encodes one document; no line feed is appended.
Expected<std::string, EncodingError> encodeDocument(const nlohmann::json& document);

/// The same bytes as encoding the snapshot's JSON value, written straight
/// from the records: a watch pass prints hundreds of rows.
Expected<std::string, EncodingError> encodeSnapshot(const Snapshot& snapshot);

}  // namespace veltrane
