// Base64 through OpenSSL's block coder.
#include "helper/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace veltrane::helper {

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // EVP_EncodeBlock takes an int length; encode in pieces that are multiples of three.
  constexpr std::size_t piece = 3 * (1 << 20);
  text.reserve((bytes.size() + 2) / 3 * 4 + 1);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    std::size_t start = text.size();
    text.resize(start + (n + 2) / 3 * 4 + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start),
                                  bytes.data() + at, static_cast<int>(n));
    text.resize(start + static_cast<std::size_t>(written));
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  if (text.empty()) return bytes;
  int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts padding as zero bytes; a lone "=" elsewhere is malformed.
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  if (text.find('=') < text.size() - padding) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

}  // namespace veltrane::helper
