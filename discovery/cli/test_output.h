// An Output that keeps what was written, for tests.
#pragma once

#include <string>
#include <vector>

#include "discovery/cli/output.h"

namespace veltrane {

class CapturedOutput final : public Output {
 public:
  Expected<void, int> write(std::string_view bytes) override {
    if (failWith != 0) return unexpected(failWith);
    text.append(bytes);
    return {};
  }

  /// The documents written so far, split at line feeds.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
      out.push_back(text.substr(start, at - start));
    }
    return out;
  }

  std::string text;
  int failWith = 0;
};

}  // namespace veltrane
