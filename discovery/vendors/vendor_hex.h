// The value of an upper-case hexadecimal digit, as prefixes are written.
#pragma once

#include <array>
#include <cstdint>

namespace veltrane {

inline constexpr std::array<int8_t, 256> kUpperHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) values[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return values;
}();

/// The digit's value, or -1 for anything else (lower case included).
inline int upperHexValue(char c) { return kUpperHexValues[static_cast<unsigned char>(c)]; }

}  // namespace veltrane
