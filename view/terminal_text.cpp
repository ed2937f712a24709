// Columns, cuts and escapes of the texts the view writes to a terminal.
#include "view/terminal_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace veltrane::view {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

/// Columns of one code point.
std::size_t codePointWidth(UChar32 c) {
  if (c < 0) return 1;  // an invalid byte, which printable() has escaped anyway
  const auto type = static_cast<UCharCategory>(u_charType(c));
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR || type == U_CONTROL_CHAR) {
    return 0;
  }
  const auto east = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  return east == U_EA_WIDE || east == U_EA_FULLWIDTH ? 2 : 1;
}

/// A terminal acts on these, or breaks the line at them.
bool steersTheTerminal(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR;
}

struct CodePoint {
  std::size_t begin;
  std::size_t end;
  std::size_t width;
};

std::vector<CodePoint> codePoints(std::string_view text) {
  std::vector<CodePoint> points;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    points.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(i), codePointWidth(c)});
  }
  return points;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  char escape[16];
  for (int32_t i = 0; i < length;) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      for (int32_t b = begin; b < i; ++b) {
        std::snprintf(escape, sizeof escape, "\\x%02x", bytes[b]);
        out += escape;
      }
    } else if (steersTheTerminal(c)) {
      std::snprintf(escape, sizeof escape, c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (const CodePoint& point : codePoints(text)) width += point.width;
  return width;
}

std::string truncated(std::string_view text, std::size_t width) {
  if (displayWidth(text) <= width) return std::string(text);
  if (width == 0) return {};
  // Whole code points that fit in width - 1 columns, then the ellipsis.
  std::size_t used = 0;
  std::size_t end = 0;
  for (const CodePoint& point : codePoints(text)) {
    if (used + point.width > width - 1) break;
    used += point.width;
    end = point.end;
  }
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

std::string cutInTheMiddle(std::string_view text, std::size_t width) {
  if (displayWidth(text) <= width) return std::string(text);
  if (width <= 1) return truncated(text, width);
  const std::vector<CodePoint> points = codePoints(text);
  // The end names the host, so it keeps the odd column.
  const std::size_t headRoom = (width - 1) / 2;
  const std::size_t tailRoom = width - 1 - headRoom;
  std::size_t head = 0, used = 0;
  for (; head < points.size() && used + points[head].width <= headRoom; ++head) used += points[head].width;
  std::size_t tail = points.size();
  used = 0;
  while (tail > head && used + points[tail - 1].width <= tailRoom) used += points[--tail].width;
  const std::size_t headEnd = head == 0 ? 0 : points[head - 1].end;
  const std::size_t tailBegin = tail == points.size() ? text.size() : points[tail].begin;
  return std::string(text.substr(0, headEnd)) + std::string(kEllipsis) + std::string(text.substr(tailBegin));
}

}  // namespace veltrane::view
