// The round's datagrams byte for byte, the echo-reply test, and the random identifiers.
#include "discovery/probe/probe_messages.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "discovery/probe/replies.h"
#include "discovery/probe/xml_parser.h"

namespace veltrane {
namespace {

constexpr uint32_t quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(EchoRequest, KnownVector) {
  const std::array<uint8_t, 12> expected = {0x08, 0x00, 0xF0, 0xF0, 0x03, 0x04,
                                            0x00, 0x05, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(echoRequest(0x01020304, 5), expected);
}

// A receiver sums all six words, checksum included, and must get 0xFFFF.
TEST(EchoRequest, ChecksumVerifiesWhateverTheCarries) {
  const struct {
    uint32_t marker;
    uint16_t sequence;
  } cases[] = {{0, 0}, {0xFFFFFFFF, 0xFFFF}, {0xF7FF0000, 0x0800}, {0x89ABCDEF, 252},
               {0x0000FFFF, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    const auto packet = echoRequest(c.marker, c.sequence);
    uint32_t sum = 0;
    for (std::size_t i = 0; i < packet.size(); i += 2) sum += uint32_t{packet[i]} << 8 | packet[i + 1];
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    EXPECT_EQ(sum, 0xFFFFu);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[4] << 8 | packet[5], c.marker & 0xFFFF);
    EXPECT_EQ(packet[6] << 8 | packet[7], c.sequence);
  }
}

std::vector<uint8_t> reply(uint32_t marker, uint8_t type = 0, uint8_t code = 0) {
  return {type, code, 0x12, 0x34, 0xBE, 0xEF, 0x00, 0x63,
          static_cast<uint8_t>(marker >> 24), static_cast<uint8_t>(marker >> 16),
          static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker)};
}

std::vector<uint8_t> withIPv4Header(std::vector<uint8_t> icmp, uint8_t words = 5) {
  std::vector<uint8_t> datagram(std::size_t{words} * 4, 0);
  datagram[0] = static_cast<uint8_t>(0x40 | words);
  datagram[9] = 1;
  datagram.insert(datagram.end(), icmp.begin(), icmp.end());
  return datagram;
}

TEST(EchoReply, Test) {
  const IPv4Network network{quad(192, 168, 1, 10), quad(255, 255, 255, 0)};
  const uint32_t marker = 0x01020304;
  const uint32_t peer = quad(192, 168, 1, 20);
  std::vector<uint8_t> cutHeader = withIPv4Header(reply(marker));
  cutHeader.resize(20 + 11);
  std::vector<uint8_t> short11 = reply(marker);
  short11.pop_back();
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
    uint32_t sender;
    bool accepted;
  } cases[] = {
      {"without IPv4 header", reply(marker), peer, true},
      {"with IPv4 header", withIPv4Header(reply(marker)), peer, true},
      {"with IPv4 options", withIPv4Header(reply(marker), 6), peer, true},
      {"trailing bytes", [&] { auto d = reply(marker); d.resize(64, 0xAA); return d; }(), peer,
       true},
      {"own address", reply(marker), quad(192, 168, 1, 10), false},
      {"outside the subnet", reply(marker), quad(192, 168, 2, 20), false},
      {"network address", reply(marker), quad(192, 168, 1, 0), false},
      {"broadcast address", reply(marker), quad(192, 168, 1, 255), false},
      {"another tool's marker", reply(0x01020305), peer, false},
      {"marker in the identifier only", reply(0x00000304), peer, false},
      {"echo request", reply(marker, 8), peer, false},
      {"nonzero code", reply(marker, 0, 1), peer, false},
      {"empty", {}, peer, false},
      {"one byte short", short11, peer, false},
      {"header but ICMP part short", cutHeader, peer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isEchoReply(c.datagram, c.sender, network, marker), c.accepted);
  }
}

TEST(SSDPSearch, IsTheFiveLinesAndAnEmptyLine) {
  EXPECT_EQ(ssdpSearch(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 1\r\nST: ssdp:all\r\n\r\n");
  EXPECT_EQ(ssdpSearch().size(), 94u);
}

/// Records element names with their namespaces, and the MessageID text.
class ProbeReader : public XMLParserDelegate {
 public:
  std::vector<std::string> elements;
  std::map<std::string, std::string> text;
  void didStartElement(const std::string& name, const std::string& uri,
                       const std::string&) override {
    elements.push_back(uri + " " + name);
    current_ = name;
  }
  void foundCharacters(std::string_view chunk) override { text[current_] += chunk; }

 private:
  std::string current_;
};

TEST(WSProbe, FixedBytesAroundTheRequestID) {
  const std::string requestID = "urn:uuid:6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string probe = wsProbe(requestID);
  EXPECT_EQ(probe.size(), 443u);
  EXPECT_EQ(wsProbe("").size(), 398u);
  EXPECT_EQ(probe.find(' ', probe.find('>')), std::string::npos);  // no whitespace between tags
  EXPECT_EQ(probe.find('\n'), std::string::npos);

  ProbeReader reader;
  XMLParser parser(probe);
  parser.setDelegate(&reader);
  ASSERT_TRUE(parser.parse());
  const std::string s = "http://www.w3.org/2003/05/soap-envelope ";
  const std::string a = "http://schemas.xmlsoap.org/ws/2004/08/addressing ";
  const std::string d = "http://schemas.xmlsoap.org/ws/2005/04/discovery ";
  EXPECT_EQ(reader.elements,
            (std::vector<std::string>{s + "Envelope", s + "Header", a + "MessageID", a + "To",
                                      a + "Action", s + "Body", d + "Probe"}));
  EXPECT_EQ(reader.text["MessageID"], requestID);
  EXPECT_EQ(reader.text["To"], "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  EXPECT_EQ(reader.text["Action"], "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
  EXPECT_EQ(probe.find("<d:Probe/></s:Body></s:Envelope>"), probe.size() - 32);
  EXPECT_EQ(probe.rfind(
                "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header>"
                "<a:MessageID>",
                0),
            0u);
  // Our own Probe echoed back is not a reply to it.
  EXPECT_EQ(wsAdvertisement(probe, "192.168.1.20", requestID), std::nullopt);
}

// "urn:uuid:" and 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool isRequestID(const std::string& id) {
  const std::string prefix = "urn:uuid:";
  if (id.size() != prefix.size() + 36 || id.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string uuid = id.substr(prefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return uuid[14] == '4' && std::string("89ab").find(uuid[19]) != std::string::npos;
}

TEST(RequestID, IsAFreshLowerCaseVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string id = makeRequestID();
    EXPECT_TRUE(isRequestID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
  for (const char* wrong : {"urn:uuid:6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                            "urn:uuid:6f1b2c3d-4e5f-1a6b-8c7d-9e0f1a2b3c4d",
                            "urn:uuid:6f1b2c3d-4e5f-4a6b-cc7d-9e0f1a2b3c4d"}) {
    EXPECT_FALSE(isRequestID(wrong)) << wrong;
  }
}

TEST(Marker, IsDrawnAfresh) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(drawMarker());
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace veltrane
