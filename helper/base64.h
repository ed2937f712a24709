// Standard Base64 with "=" padding and no line breaks, the form of a snapshot's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::helper {

std::string base64Encode(const std::vector<std::uint8_t>& bytes);

/// Absent when the text is not padded standard Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

/// The length of the Base64 text of bytes as they arrive, with every "/" counted
/// twice, as a snapshot writes it (\/). It never shrinks as bytes are added.
class EscapedBase64Length {
 public:
  std::size_t length() const { return length_; }

  /// Counts in the longest prefix of the `count` bytes at `bytes` that keeps the
  /// length within `limit`; returns how many bytes that is.
  std::size_t appendWithin(const std::uint8_t* bytes, std::size_t count, std::size_t limit);

 private:
  std::size_t length_ = 0;  // of the whole text so far, padding included
  int pending_ = 0;  // bytes of the last, unfinished three-byte group
  unsigned carry_ = 0;  // their bits that no finished character holds yet
};

}  // namespace veltrane::helper
