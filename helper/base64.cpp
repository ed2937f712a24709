// Base64 through OpenSSL's block coder.
#include "helper/base64.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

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

std::size_t EscapedBase64Length::appendWithin(const std::uint8_t* bytes, std::size_t count, std::size_t limit) {
  // The digits a byte completes are final; the padded last digit of an unfinished
  // group has zero low bits and so is never "/" (63). This runs over every byte of
  // every output: whole groups go at once, in plain arithmetic on locals.
  constexpr unsigned solidus = 63;
  std::size_t length = length_;
  int pending = pending_;
  unsigned carry = carry_;
  std::size_t i = 0;
  while (i < count) {
    // Eight groups copied at once cost a sanitizer build one check, not 24.
    if (pending == 0 && count - i >= 24 && limit >= 64 && length <= limit - 64) {
      std::uint8_t groups[24];
      std::memcpy(groups, bytes + i, sizeof groups);
      for (std::size_t g = 0; g < sizeof groups; g += 3) {
        unsigned b0 = groups[g];
        unsigned b1 = groups[g + 1];
        unsigned b2 = groups[g + 2];
        length += 4 + ((b0 >> 2) == solidus) + ((((b0 & 0x3u) << 4) | (b1 >> 4)) == solidus) +
                  ((((b1 & 0xfu) << 2) | (b2 >> 6)) == solidus) + ((b2 & 0x3fu) == solidus);
      }
      i += sizeof groups;
      continue;
    }
    if (pending == 0 && count - i >= 3) {
      unsigned b0 = bytes[i];
      unsigned b1 = bytes[i + 1];
      unsigned b2 = bytes[i + 2];
      std::size_t grown = length + 4 + ((b0 >> 2) == solidus) + ((((b0 & 0x3u) << 4) | (b1 >> 4)) == solidus) +
                          ((((b1 & 0xfu) << 2) | (b2 >> 6)) == solidus) + ((b2 & 0x3fu) == solidus);
      if (grown <= limit) {
        length = grown;
        i += 3;
        continue;
      }
    }
    unsigned byte = bytes[i];
    std::size_t grown = length;
    unsigned next = 0;
    if (pending == 0) {  // one digit and the start of another, then "=="
      grown += 4 + ((byte >> 2) == solidus);
      next = (byte & 0x3u) << 4;
    } else if (pending == 1) {  // one padding "=" becomes a digit
      grown += (carry | (byte >> 4)) == solidus;
      next = (byte & 0xfu) << 2;
    } else {  // the last "=" and the group's fourth digit
      grown += ((carry | (byte >> 6)) == solidus) + ((byte & 0x3fu) == solidus);
    }
    if (grown > limit) break;
    length = grown;
    carry = next;
    pending = pending == 2 ? 0 : pending + 1;
    ++i;
  }
  length_ = length;
  pending_ = pending;
  carry_ = carry;
  return i;
}

}  // namespace veltrane::helper
