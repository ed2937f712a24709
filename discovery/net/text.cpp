// Unicode text helpers on ICU: the one place that knows about scalars and properties.
#include "discovery/net/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace veltrane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls `visit(scalar, begin, end)` for every scalar until it returns false;
// invalid sequences are reported as U+FFFD covering the maximal ill-formed subpart.
template <class Visit>
void forEachScalarWhile(std::string_view bytes, Visit visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (!visit(c < 0 ? kReplacement : static_cast<char32_t>(c), static_cast<std::size_t>(begin),
               static_cast<std::size_t>(i))) {
      return;
    }
  }
}

// The same for every scalar.
template <class Visit>
void forEachScalar(std::string_view bytes, Visit visit) {
  forEachScalarWhile(bytes, [&](char32_t c, std::size_t begin, std::size_t end) {
    visit(c, begin, end);
    return true;
  });
}

void appendScalar(std::string& out, char32_t c) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (error) {
    out.append("\xEF\xBF\xBD");
    return;
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Each property below answers ASCII from its own table, so that plain text,
// nearly all the tool reads, never touches ICU's code and data.
bool isControl(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isASCIILetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string decodeUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  forEachScalar(bytes, [&](char32_t c, std::size_t begin, std::size_t end) {
    if (c == kReplacement) {
      appendScalar(out, c);
    } else {
      out.append(bytes.substr(begin, end - begin));
    }
  });
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
  return out;
}

std::string fromScalars(const std::vector<char32_t>& values) {
  std::string out;
  out.reserve(values.size());
  for (char32_t c : values) appendScalar(out, c);
  return out;
}

std::string removingControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachScalar(text, [&](char32_t c, std::size_t begin, std::size_t end) {
    if (!isControl(c)) out.append(text.substr(begin, end - begin));
  });
  return out;
}

std::string prefixScalars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t cut = text.size();
  forEachScalar(text, [&](char32_t, std::size_t begin, std::size_t) {
    if (count == limit && cut == text.size()) cut = begin;
    ++count;
  });
  return std::string(text.substr(0, cut));
}

bool isWhitespaceOrNewline(char32_t c) {
  if (c == 0x09 || isNewline(c)) return true;
  if (c < 0x80) return c == 0x20;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string trimmingWhitespace(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  forEachScalar(text, [&](char32_t c, std::size_t begin, std::size_t end) {
    if (isWhitespaceOrNewline(c)) return;
    if (first == text.size()) first = begin;
    last = end;
  });
  if (first == text.size()) return {};
  return std::string(text.substr(first, last - first));
}

std::string lowercased(std::string_view text) {
  // ASCII maps to ASCII under the root locale's full case mapping.
  if (isASCII(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string valid = decodeUTF8(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return valid;
  return out;
}

namespace {

template <class IsSeparator>
std::vector<std::string> splitAt(std::string_view text, IsSeparator isSeparator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  bool inPiece = false;
  forEachScalar(text, [&](char32_t c, std::size_t begin, std::size_t) {
    if (isSeparator(c)) {
      if (inPiece) pieces.emplace_back(text.substr(start, begin - start));
      inPiece = false;
    } else if (!inPiece) {
      start = begin;
      inPiece = true;
    }
  });
  if (inPiece) pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace

std::vector<std::string> splitWhitespace(std::string_view text) {
  return splitAt(text, [](char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
  });
}

std::vector<std::string> splitLines(std::string_view text) {
  // Dropping empty lines makes CR LF count as one separator.
  return splitAt(text, isNewline);
}

bool forEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  std::size_t start = 0;
  bool inLine = false;
  bool going = true;
  forEachScalar(text, [&](char32_t c, std::size_t begin, std::size_t) {
    if (!going) return;
    if (isNewline(c)) {
      if (inLine) going = visit(text.substr(start, begin - start));
      inLine = false;
    } else if (!inLine) {
      start = begin;
      inLine = true;
    }
  });
  if (going && inLine) going = visit(text.substr(start));
  return going;
}

std::vector<std::string> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> alphabeticWords(std::string_view text) {
  return splitAt(text, [](char32_t c) {
    if (c < 0x80) return !isASCIILetter(c);
    return u_isUAlphabetic(static_cast<UChar32>(c)) == 0;
  });
}

bool containsLetter(std::string_view text) {
  bool found = false;
  forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
    if (c < 0x80) {
      found = found || isASCIILetter(c);
      return;
    }
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if ((mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0) found = true;
  });
  return found;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint8_t> leadingHexByte(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const int high = hexDigitValue(text[0]);
  const int low = hexDigitValue(text[1]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<uint8_t>(high * 16 + low);
}

std::optional<std::string> removingPercentEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const auto byte = leadingHexByte(text.substr(i + 1));
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

std::string displayText(std::string_view text, std::size_t limit) {
  // Only the first `limit` scalars that are not controls are kept, so the
  // walk stops there: a hostile 8 KB value costs what 140 characters cost.
  // When the first `limit` bytes are printable ASCII they are those scalars,
  // and the space is all there is to trim.
  const std::string_view head = text.substr(0, std::min(limit, text.size()));
  if (std::all_of(head.begin(), head.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    const std::size_t first = head.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(head.substr(first, head.find_last_not_of(' ') - first + 1));
  }
  std::string kept;
  std::size_t count = 0;
  forEachScalarWhile(text, [&](char32_t c, std::size_t begin, std::size_t end) {
    if (isControl(c)) return true;
    if (c == kReplacement) {
      appendScalar(kept, c);
    } else {
      kept.append(text.substr(begin, end - begin));
    }
    return ++count < limit;
  });
  return trimmingWhitespace(kept);
}

bool isASCII(std::string_view text) {
  // No early exit: the loop vectorises, and most text is ASCII throughout.
  unsigned char seen = 0;
  for (char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

std::string canonicalText(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  const std::string valid = decodeUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
  nfc->normalizeUTF8(0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return valid;
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace veltrane
