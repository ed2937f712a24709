#include "discovery/net/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace veltrane {
namespace {

using Lines = std::vector<std::string>;

TEST(DisplayText, CleansTruncatesAndTrims) {
  const std::string longName(200, 'x');
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {longName, 140, std::string(140, 'x')},
      {"  \t\r\n \u200D ", 140, ""},
      {"Living\tRoom\nTV", 140, "LivingRoomTV"},
      {"Zero\u200DWidth", 140, "ZeroWidth"},
      {"  Printer  ", 140, "Printer"},
      // Truncation comes before trimming, so leading spaces count.
      {"   abcdef", 5, "ab"},
      {"\u00A0Caf\u00E9\u3000", 140, "Caf\u00E9"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"bad\xFFtext", 140, "bad\uFFFDtext"},
      {"   ", 140, ""},
      {" a b ", 3, "a"},
      {"abc ~", 140, "abc ~"},
      {"a\x7F b", 140, "a b"},
      // Dropped controls do not count toward the limit, however many.
      {std::string(500, '\x01') + std::string(300, 'y'), 140, std::string(140, 'y')},
      {std::string(100, 'a') + "\x01" + std::string(100, 'b'), 140,
       std::string(100, 'a') + std::string(40, 'b')},
      // What follows the kept characters is never looked at.
      {std::string(140, 'a') + "\x01\xFF", 140, std::string(140, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayText(c.input, c.limit), c.expected) << c.input;
  }
}

TEST(Text, DecodesUTF8WithReplacement) {
  EXPECT_EQ(decodeUTF8("ok"), "ok");
  EXPECT_EQ(decodeUTF8("a\xC3"), "a\uFFFD");
  EXPECT_EQ(decodeUTF8("\xE2\x82"), "\uFFFD");  // one maximal subpart
  EXPECT_EQ(decodeUTF8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_TRUE(isValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(isValidUTF8("caf\xC3"));
  EXPECT_FALSE(isValidUTF8("\xC0\xAF"));
}

TEST(Text, LowercasesWithFullCaseMapping) {
  EXPECT_EQ(lowercased("ST: UPNP:RootDevice"), "st: upnp:rootdevice");
  EXPECT_EQ(lowercased("\u0130"), "i\u0307");  // root locale, not Turkish
  EXPECT_EQ(lowercased("\u00C9COLE"), "\u00E9cole");
  EXPECT_EQ(lowercased("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C2");  // final sigma
}

// Plain text is answered without ICU; the answers must be ICU's.
TEST(Text, ASCIIPropertiesAreICUs) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool control = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    EXPECT_EQ(removingControlCharacters(one).empty(), control) << int(c);
    const bool space = c == 0x09 || (c >= 0x0A && c <= 0x0D) || type == U_SPACE_SEPARATOR;
    EXPECT_EQ(isWhitespaceOrNewline(c), space) << int(c);
    EXPECT_EQ(splitWhitespace("a" + one + "b").size() == 2, u_isUWhiteSpace(static_cast<UChar32>(c)) != 0) << int(c);
    EXPECT_EQ(alphabeticWords(one).size() == 1, u_isUAlphabetic(static_cast<UChar32>(c)) != 0) << int(c);
    EXPECT_EQ(containsLetter(one), (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0)
        << int(c);
  }
}

TEST(Text, CanonicalFormIsComposed) {
  EXPECT_EQ(canonicalText("Cafe\u0301"), "Caf\u00E9");
  EXPECT_EQ(canonicalText("Caf\u00E9"), "Caf\u00E9");
  EXPECT_EQ(canonicalText("A\u030A\u0327"), "\u00C5\u0327");  // marks reordered, then composed
  EXPECT_EQ(canonicalText("plain"), "plain");
  EXPECT_EQ(canonicalText("e\xCC"), "e\uFFFD");
}

TEST(Text, SplitsLinesAtEveryNewline) {
  EXPECT_EQ(splitLines("a\nb\r\nc\rd\ve\ff\u0085g\u2028h\u2029i"),
            (Lines{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  EXPECT_EQ(splitLines("\n\n a \r\n\r\n"), (Lines{" a "}));
  EXPECT_EQ(splitLines(""), Lines{});
}

TEST(Text, SplitsAtWhiteSpace) {
  EXPECT_EQ(splitWhitespace("  a\tb\u00A0c\u2003d\n"), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(splitWhitespace("   "), Lines{});
}

TEST(Text, SplitsKeepingEmptyPieces) {
  EXPECT_EQ(splitKeepingEmpty("a%%b", '%'), (Lines{"a", "", "b"}));
  EXPECT_EQ(splitKeepingEmpty("", '%'), (Lines{""}));
  EXPECT_EQ(splitKeepingEmpty(":", ':'), (Lines{"", ""}));
}

TEST(Text, FindsAlphabeticWords) {
  EXPECT_EQ(alphabeticWords("office's macbook pro office-mbp.local"),
            (Lines{"office", "s", "macbook", "pro", "office", "mbp", "local"}));
  EXPECT_EQ(alphabeticWords("abc123d\u00E9f"), (Lines{"abc", "d\u00E9f"}));
}

TEST(Text, ContainsLetter) {
  EXPECT_TRUE(containsLetter("HP LaserJet"));
  EXPECT_TRUE(containsLetter("\u65E5\u672C"));
  EXPECT_FALSE(containsLetter("1.0,2/3"));
  EXPECT_FALSE(containsLetter(""));
}

TEST(Text, RemovesPercentEncoding) {
  EXPECT_EQ(removingPercentEncoding("Front%20Door"), "Front Door");
  EXPECT_EQ(removingPercentEncoding("caf%C3%A9"), "caf\u00E9");
  EXPECT_EQ(removingPercentEncoding("plain"), "plain");
  EXPECT_EQ(removingPercentEncoding("bad%2"), std::nullopt);
  EXPECT_EQ(removingPercentEncoding("bad%zz"), std::nullopt);
  EXPECT_EQ(removingPercentEncoding("%FF"), std::nullopt);
}

TEST(Text, TrimsWhitespaceAndNewlines) {
  EXPECT_EQ(trimmingWhitespace("\r\n urn:uuid:x \t\u2028"), "urn:uuid:x");
  EXPECT_EQ(trimmingWhitespace("a b"), "a b");
}

}  // namespace
}  // namespace veltrane
