// Tests of the texts the view writes to a terminal.
#include "view/terminal_text.h"

#include <gtest/gtest.h>

namespace veltrane::view {
namespace {

TEST(Printable, EscapesWhatWouldSteerTheTerminal) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"Office Printer", "Office Printer"},
      {"Office\xE2\x80\x99s MacBook Pro", "Office\xE2\x80\x99s MacBook Pro"},
      {"\xE5\xAE\xA2\xE5\xBB\xB3 TV", "\xE5\xAE\xA2\xE5\xBB\xB3 TV"},
      {"e\xCC\x81", "e\xCC\x81"},  // a combining mark is no control
      // A title change of the terminal, with its bell.
      {"\x1b]0;owned\x07Printer", "\\u001b]0;owned\\u0007Printer"},
      {"a\tb\r\nc\x7f", "a\\u0009b\\u000d\\u000ac\\u007f"},
      // The C1 control CSI as a character, and a right-to-left override (Cf).
      {"\xC2\x9B" "2J", "\\u009b2J"},
      {"abc\xE2\x80\xAE" "fdp.exe", "abc\\u202efdp.exe"},
      {"zero\xE2\x80\x8Bwidth", "zero\\u200bwidth"},
      {"\xEF\xBB\xBFname", "\\ufeffname"},
      {"tag\xF3\xA0\x80\x81", "tag\\U000e0001"},
      // Line and paragraph separators break lines on some terminals.
      {"one\xE2\x80\xA8two\xE2\x80\xA9", "one\\u2028two\\u2029"},
      // Bytes that are not UTF-8, a lone CSI byte among them.
      {"a\xFF" "b", "a\\xffb"},
      {"\x9b" "2J", "\\x9b2J"},
      {"\xE2\x80", "\\xe2\\x80"},
      {std::string_view("nul\0byte", 8), "nul\\u0000byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.expected) << c.text;
    EXPECT_EQ(printable(printable(c.text)), printable(c.text)) << "printable twice: " << c.text;
  }
}

TEST(DisplayWidth, CountsTerminalColumns) {
  const struct {
    std::string_view text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"Office Printer", 14},
      {"Office\xE2\x80\x99s MacBook Pro", 20},  // a typographic apostrophe is one column
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},          // two wide characters
      {"e\xCC\x81", 1},                         // e and a combining acute accent
      {"\xE2\x80\xA6", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(Truncated, CutsWholeCharactersAndEndsInAnEllipsis) {
  const struct {
    std::string_view text;
    std::size_t width;
    std::string_view expected;
  } cases[] = {
      {"Office Printer", 14, "Office Printer"},
      {"Office Printer", 13, "Office Print\xE2\x80\xA6"},
      {"Office Printer", 1, "\xE2\x80\xA6"},
      {"Office Printer", 0, ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4, "\xE6\x97\xA5\xE2\x80\xA6"},  // a wide character never half shown
      {"Office\xE2\x80\x99s", 7, "Office\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncated(c.text, c.width), c.expected) << c.text << " in " << c.width;
}

TEST(CutInTheMiddle, KeepsBothEnds) {
  const struct {
    std::string_view text;
    std::size_t width;
    std::string_view expected;
  } cases[] = {
      {"fe80::3a94:edff:fe1a:2b01", 25, "fe80::3a94:edff:fe1a:2b01"},
      {"fe80::3a94:edff:fe1a:2b01", 15, "fe80::3\xE2\x80\xA6" "1a:2b01"},
      {"fe80::3a94:edff:fe1a:2b01", 16, "fe80::3\xE2\x80\xA6" "e1a:2b01"},
      {"fd78:2112:d31::10", 9, "fd78\xE2\x80\xA6::10"},
      {"10.250.5.10", 11, "10.250.5.10"},
      {"38:94:ED:1A:2B:01", 8, "38:\xE2\x80\xA6" "B:01"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5", 6, "\xE6\x97\xA5\xE2\x80\xA6\xE6\x97\xA5"},  // no half characters
      {"abc", 1, "\xE2\x80\xA6"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string cut = cutInTheMiddle(c.text, c.width);
    EXPECT_EQ(cut, c.expected) << c.text << " in " << c.width;
    EXPECT_LE(displayWidth(cut), c.width) << cut;
  }
}

}  // namespace
}  // namespace veltrane::view
