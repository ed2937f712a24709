// Unicode text helpers shared by every part of the discovery tool.
// All texts are UTF-8 std::strings; the helpers never fail on bad input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

/// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string decodeUTF8(std::string_view bytes);

/// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

/// The scalars of a valid UTF-8 text.
std::vector<char32_t> scalars(std::string_view text);
std::string fromScalars(const std::vector<char32_t>& scalars);

/// Removes every scalar of general category Cc or Cf.
std::string removingControlCharacters(std::string_view text);

/// The first `limit` Unicode scalars of the text (not bytes, not graphemes).
std::string prefixScalars(std::string_view text, std::size_t limit);

/// White space and newlines as the trimming rules mean them: category Z,
/// tab, U+000A-U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);

/// Trims isWhitespaceOrNewline scalars from both ends.
std::string trimmingWhitespace(std::string_view text);

/// Unicode lower-casing with the full case mapping of the root locale.
std::string lowercased(std::string_view text);

/// Splits at scalars with the White_Space property; empty pieces dropped.
std::vector<std::string> splitWhitespace(std::string_view text);

/// Splits into lines at LF, VT, FF, CR, CR LF, U+0085, U+2028 and U+2029;
/// empty lines dropped.
std::vector<std::string> splitLines(std::string_view text);

/// The lines of splitLines, one at a time and without copies, while `visit`
/// returns true; false when it stopped the walk.
bool forEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit);

/// Splits at every occurrence of `separator`, keeping empty pieces.
std::vector<std::string> splitKeepingEmpty(std::string_view text, char separator);

/// Maximal runs of scalars with the Alphabetic property.
std::vector<std::string> alphabeticWords(std::string_view text);

/// True when some scalar is a letter (general category L or M).
bool containsLetter(std::string_view text);

/// The value of one hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

/// The byte that the first two characters write as hexadecimal digits, or absent.
std::optional<uint8_t> leadingHexByte(std::string_view text);

/// RFC 3986 percent-decoding; absent on a malformed escape or when the
/// decoded bytes are not UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

/// Announced text made safe and short for display: control and format
/// characters removed, the first `limit` scalars kept, then trimmed.
std::string displayText(std::string_view text, std::size_t limit = 140);

/// True when every byte is ASCII; such text is its own canonical form.
bool isASCII(std::string_view text);

/// The text in Unicode Normalization Form C, the form texts are compared in.
std::string canonicalText(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);

}  // namespace veltrane
