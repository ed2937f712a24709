// Base64 against the standard's test vectors and malformed texts.
#include "helper/base64.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltrane::helper
