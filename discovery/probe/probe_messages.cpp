// The round's datagrams, the echo-reply test and the round's random identifiers.
#include "discovery/probe/probe_messages.h"

#include "discovery/net/text.h"
#include "discovery/probe/probe_platform.h"

namespace veltrane {
namespace {

constexpr std::string_view kSSDPSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: ssdp:all\r\n"
    "\r\n";

uint32_t bigEndian32(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

}  // namespace

std::array<uint8_t, 12> echoRequest(uint32_t marker, uint16_t sequence) {
  const uint16_t identifier = static_cast<uint16_t>(marker & 0xFFFF);
  std::array<uint8_t, 12> packet = {
      8, 0, 0, 0,
      static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier),
      static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
      static_cast<uint8_t>(marker >> 24), static_cast<uint8_t>(marker >> 16),
      static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker)};

  uint32_t sum = 0;
  for (std::size_t i = 0; i < packet.size(); i += 2) {
    sum += uint32_t{packet[i]} << 8 | packet[i + 1];
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = (sum >> 16) + (sum & 0xFFFF);
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  packet[2] = static_cast<uint8_t>(checksum >> 8);
  packet[3] = static_cast<uint8_t>(checksum);
  return packet;
}

bool isEchoReply(std::span<const uint8_t> datagram, uint32_t sender, const IPv4Network& network,
                 uint32_t marker) {
  if (!network.contains(sender) || sender == network.address) return false;
  if (datagram.empty()) return false;
  // Raw sockets deliver the IPv4 header, datagram sockets do not.
  const std::size_t h = (datagram[0] >> 4) == 4 ? std::size_t{datagram[0] & 0x0Fu} * 4 : 0;
  if (datagram.size() < h + 12) return false;
  if (datagram[h] != 0 || datagram[h + 1] != 0) return false;
  // The identifier is not compared: a datagram socket's kernel rewrites it.
  return bigEndian32(datagram.subspan(h + 8, 4)) == marker;
}

std::string_view ssdpSearch() { return kSSDPSearch; }

std::string wsProbe(const std::string& requestID) {
  return "<s:Envelope"
         " xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
         "<s:Header>"
         "<a:MessageID>" + requestID + "</a:MessageID>"
         "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "</s:Header>"
         "<s:Body><d:Probe/></s:Body>"
         "</s:Envelope>";
}

std::string randomUUID() {
  std::array<uint8_t, 16> bytes{};
  randomBytes(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string makeRequestID() { return "urn:uuid:" + lowercased(randomUUID()); }

uint32_t drawMarker() {
  std::array<uint8_t, 8> bytes{};
  randomBytes(bytes);
  uint64_t value = 0;
  for (const uint8_t byte : bytes) value = value << 8 | byte;
  return static_cast<uint32_t>(value);
}

}  // namespace veltrane
