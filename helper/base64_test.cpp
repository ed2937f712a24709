// Base64 against the standard's test vectors and malformed texts.
#include "helper/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace veltrane::helper {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesTheStandardVectorsWithPadding) {
  struct Case { std::vector<std::uint8_t> bytes; std::string text; };
  const Case cases[] = {
      {{}, ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {{0xff, 0xff, 0xff}, "////"},
      {{0xfb, 0xef, 0xbe}, "++++"},
      {{0x00, 0x00}, "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64, LargeInputsEncodeAcrossPieces) {
  // Longer than one internal piece and not a multiple of three.
  std::vector<std::uint8_t> bytes(3 * (1 << 20) + 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  std::string text = base64Encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(base64Decode(text), bytes);
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view text : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg="}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

std::size_t escapedLength(const std::vector<std::uint8_t>& bytes) {
  std::string text = base64Encode(bytes);
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

TEST(EscapedBase64Length, FollowsTheTextAtEveryPrefix) {
  // Bytes whose digits are "/" in each of the four places of a group, and others.
  const std::vector<std::uint8_t> bytes = {0xfc, 0x0f, 0xc0, 0x03, 0xf0, 0x3f, 0xff, 0xff, 0xff,
                                           0x00, 0x12, 0xfb, 0xef, 0xbe, 0xff, 0x3f};
  EscapedBase64Length counted;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    ASSERT_EQ(counted.appendWithin(&bytes[n], 1, SIZE_MAX), 1u);
    std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n + 1));
    EXPECT_EQ(counted.length(), escapedLength(prefix)) << n + 1 << " bytes";
  }
}

TEST(EscapedBase64Length, StopsBeforeTheByteThatPassesTheLimit) {
  struct Case { const char* name; std::vector<std::uint8_t> bytes; std::size_t limit; std::size_t kept; };
  const Case cases[] = {
      {"nothing fits in no room", {0x00}, 0, 0},
      {"plain digits, one group", {0x00, 0x00, 0x00, 0x00}, 4, 3},
      {"all \"/\": a group is 8 long", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 8, 3},
      {"all \"/\": the byte that completes a \"/\" does not fit", {0xff, 0xff, 0xff}, 7, 2},
      {"everything fits", {0xff, 0x00}, 100, 2},
  };
  for (const auto& c : cases) {
    EscapedBase64Length counted;
    std::size_t kept = counted.appendWithin(c.bytes.data(), c.bytes.size(), c.limit);
    EXPECT_EQ(kept, c.kept) << c.name;
    std::vector<std::uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    EXPECT_EQ(counted.length(), escapedLength(prefix)) << c.name;
    EXPECT_LE(counted.length(), c.limit) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::helper
