// What every harness shares: the input as text, inputs made of several
// pieces, and a check that stops the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace veltrane::fuzz {

inline std::string_view textOf(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The input cut at every `separator`, empty pieces kept. A separator rather
/// than length prefixes: the fuzzer's splicing then keeps pieces whole.
inline std::vector<std::string_view> pieces(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = input.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(input.substr(start));
      return out;
    }
    out.push_back(input.substr(start, at - start));
    start = at + separator.size();
  }
}

/// A broken property is a finding: the fuzzer keeps the input that broke it.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace veltrane::fuzz
