// The Unicode text helpers on any bytes: they never fail, they keep UTF-8
// valid, and the cleaning steps are fixed points.
#include <cstdint>

#include "discovery/net/text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

namespace {

std::string joined(const std::vector<std::string>& pieces, char separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::textOf(data, size);
  const std::string text = decodeUTF8(bytes);
  fuzz::check(isValidUTF8(text), "decoding yields UTF-8");
  if (isValidUTF8(bytes)) fuzz::check(text == bytes, "decoding keeps valid UTF-8 as it is");
  fuzz::check(fromScalars(scalars(text)) == text, "scalars round trip");

  const std::size_t limit = size > 0 ? data[0] : 140;
  const std::string shown = displayText(text, limit);
  fuzz::check(isValidUTF8(shown) && scalars(shown).size() <= limit, "display text is short UTF-8");
  fuzz::check(displayText(shown, limit) == shown, "display text is a fixed point");
  const std::string trimmed = trimmingWhitespace(text);
  fuzz::check(trimmingWhitespace(trimmed) == trimmed, "trimming is a fixed point");
  fuzz::check(removingControlCharacters(removingControlCharacters(text)) == removingControlCharacters(text),
              "removing control characters is a fixed point");
  fuzz::check(prefixScalars(text, limit) == fromScalars([&] {
                auto all = scalars(text);
                if (all.size() > limit) all.resize(limit);
                return all;
              }()),
              "a prefix counts scalars");
  fuzz::check(isValidUTF8(lowercased(text)), "lower-casing yields UTF-8");

  for (const std::string& piece : splitWhitespace(text)) {
    fuzz::check(!piece.empty() && splitWhitespace(piece).size() == 1, "white space splits into words");
  }
  const auto lines = splitLines(text);
  for (const std::string& line : lines) fuzz::check(!line.empty(), "no empty lines");
  std::vector<std::string> visited;
  forEachLine(bytes, [&](std::string_view line) {
    visited.emplace_back(line);
    return true;
  });
  fuzz::check(visited == splitLines(bytes), "walking the lines meets the lines of splitLines");
  fuzz::check(joined(splitKeepingEmpty(bytes, '/'), '/') == bytes, "a split keeping empty pieces joins back");
  for (const std::string& word : alphabeticWords(text)) fuzz::check(!word.empty(), "no empty words");
  (void)containsLetter(text);
  (void)leadingHexByte(bytes);
  if (const auto decoded = removingPercentEncoding(bytes)) {
    fuzz::check(isValidUTF8(*decoded), "percent-decoding yields UTF-8");
  }
  return 0;
}
