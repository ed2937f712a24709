// nlohmann/json writes NaN and infinities as null and leaves "/" alone; the
// documents of this tool must do neither, so both are mended here, once.
#include "discovery/cli/json.h"

#include <cmath>

namespace veltrane {
namespace {

bool allFinite(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& element : value) {
        if (!allFinite(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool containsNull(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (containsNull(element)) return true;
    }
  }
  return false;
}

}  // namespace

std::string EncodingError::description() const {
  return "The data couldn’t be written because it isn’t in the correct format.";
}

Expected<std::string, EncodingError> encodeDocument(const nlohmann::json& document) {
  if (!allFinite(document) || containsNull(document)) return unexpected(EncodingError{});
  const std::string compact =
      document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Outside strings a compact document has no "/", so one pass suffices.
  std::string out;
  out.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace veltrane
