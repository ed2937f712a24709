// Standard Base64 with "=" padding and no line breaks, the form of a snapshot's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::helper {

std::string base64Encode(const std::vector<std::uint8_t>& bytes);

/// Absent when the text is not padded standard Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace veltrane::helper
