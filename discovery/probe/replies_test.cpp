// The SSDP and WS-Discovery interpreters over hand-made and captured fixture datagrams, and DiscoveryXML's collection rules.
#include "discovery/probe/replies.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "discovery/probe/test_printers.h"

namespace veltrane {
namespace {

const std::string kSender = "192.168.1.20";
const std::string kRequestID = "urn:uuid:6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string fixture(const std::string& name) {
  std::ifstream file(std::string(VELTRANE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

Advertisement ssdp(std::string kind, std::string service, std::string software) {
  return {kSender, "", "", "", std::move(kind), std::move(service), "SSDP", std::move(software),
          ""};
}

Advertisement ws(std::string kind, std::string service, std::string name = "",
                 std::string model = "", std::string platform = "") {
  return {kSender, std::move(name), "", std::move(model), std::move(kind), std::move(service),
          "WS-Discovery", "", std::move(platform)};
}

struct Case {
  const char* file;
  std::optional<Advertisement> expected;
};

const std::string kGatewayServer = "Linux/4.4 UPnP/1.0 Gateway/2.1";

TEST(SSDPAdvertisement, FixtureDatagrams) {
  const Case cases[] = {
      {"ssdp/gateway-igd.bin", ssdp("Router", "Internet Gateway", kGatewayServer)},
      {"ssdp/gateway-rootdevice.bin", ssdp("", "UPnP", kGatewayServer)},
      {"ssdp/gateway-uuid.bin", ssdp("", "UPnP", kGatewayServer)},
      {"ssdp/dial.bin", ssdp("Media device", "Media discovery", "Linux/3.8 UPnP/1.0 Cast/1.0")},
      {"ssdp/media-server.bin", ssdp("Media device", "Media discovery", "")},
      {"ssdp/printer-mixed-case.bin", ssdp("Printer", "UPnP printing", "PrintOS/2.0 UPnP/1.1")},
      {"ssdp/notify.bin", std::nullopt},
      {"ssdp/not-found.bin", std::nullopt},
      {"ssdp/bare-lf.bin", std::nullopt},
      {"ssdp/space-before-colon.bin", std::nullopt},
      {"ssdp/empty-st.bin", std::nullopt},
      {"ssdp/blank-st.bin", std::nullopt},
      {"ssdp/missing-st.bin", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = fixture(std::string("replies/") + c.file);
    EXPECT_EQ(ssdpAdvertisement(bytes, kSender), c.expected);
    // What SSDP refuses the round hands on to WS-Discovery, which wants XML.
    EXPECT_EQ(wsAdvertisement(bytes, kSender, kRequestID), std::nullopt);
  }
}

TEST(SSDPAdvertisement, HeaderLines) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const struct {
    const char* what;
    std::string datagram;
    std::optional<Advertisement> expected;
  } cases[] = {
      {"empty datagram", "", std::nullopt},
      {"only line ends", "\r\n\r\n", std::nullopt},
      {"status line in lower case", "http/1.1 200 OK\r\nST: upnp:rootdevice\r\n", std::nullopt},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nST: upnp:rootdevice\r\n", std::nullopt},
      {"no space after the colon, later colons kept",
       ok + "ST:urn:schemas-upnp-org:device:Printer:1\r\nSERVER: a:b::c\r\n",
       ssdp("Printer", "UPnP printing", "a:b::c")},
      {"leading colons skipped", ok + "::ST: upnp:rootdevice\r\n", ssdp("", "UPnP", "")},
      {"a later header replaces an earlier one",
       ok + "ST: upnp:rootdevice\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n",
       ssdp("Router", "Internet Gateway", "")},
      {"media words in table order",
       ok + "ST: urn:schemas-upnp-org:device:MediaRenderer:1:printer:\r\n",
       ssdp("Media device", "Media discovery", "")},
      {"gateway before media", ok + "ST: x:internetgatewaydevice::mediaserver:\r\n",
       ssdp("Router", "Internet Gateway", "")},
      {"SERVER cleaned for display",
       ok + "ST: upnp:rootdevice\r\nSERVER: \x01 Linux\x7f/4.4\t \r\n", ssdp("", "UPnP", "Linux/4.4")},
      {"invalid UTF-8 replaced", ok + "ST: upnp:rootdevice\r\nSERVER: Caf\xE9\r\n",
       ssdp("", "UPnP", "Caf\xEF\xBF\xBD")},
      {"over-long SERVER cut to 140 characters before trimming",
       ok + "ST: upnp:rootdevice\r\nSERVER: " + std::string(300, 'x') + "\r\n",
       ssdp("", "UPnP", std::string(139, 'x'))},
      {"empty SERVER value stays empty", ok + "ST: upnp:rootdevice\r\nSERVER:   \r\n",
       ssdp("", "UPnP", "")},
      {"lone LF keeps the header in one line",
       ok + "ST: upnp:rootdevice\nSERVER: hidden\r\n", ssdp("", "UPnP", "")},
      {"empty lines before the status line dropped", "\r\n\r\n" + ok + "ST: upnp:rootdevice\r\n",
       ssdp("", "UPnP", "")},
      {"a lone CR before the status line is a line of its own", "\r" + ok + "ST: upnp:rootdevice\r\n",
       std::nullopt},
      {"140 characters, not bytes, of a multi-byte SERVER",
       ok + "ST: upnp:rootdevice\r\nSERVER: " + [] {
         std::string text;
         for (int i = 0; i < 300; ++i) text += "\u00E9";
         return text;
       }() + "\r\n",
       ssdp("", "UPnP", [] {
         std::string text;
         for (int i = 0; i < 139; ++i) text += "\u00E9";
         return text;
       }())},
      {"controls before a long SERVER do not count toward its 140",
       ok + "ST: upnp:rootdevice\r\nSERVER:" + std::string(500, '\x01') + std::string(300, 'x') + "\r\n",
       ssdp("", "UPnP", std::string(140, 'x'))},
      {"invalid UTF-8 in a header that is not read", ok + "X-A\xFF: \xC3\x28\r\nST: upnp:rootdevice\r\n",
       ssdp("", "UPnP", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ssdpAdvertisement(c.datagram, kSender), c.expected);
  }
}

TEST(WSAdvertisement, FixtureDatagrams) {
  const Case cases[] = {
      {"wsd/camera.xml", ws("Network camera", "ONVIF video", "Front Door", "IPC-123")},
      {"wsd/printer.xml", ws("Printer", "WS-Discovery")},
      {"wsd/scanner.xml", ws("Scanner", "WS-Discovery")},
      {"wsd/windows-computer.xml", ws("Computer", "WS-Discovery", "", "", "Windows")},
      {"wsd/pub-elsewhere.xml", ws("Computer", "WS-Discovery")},
      {"wsd/pub-lower-case.xml", ws("Computer", "WS-Discovery")},
      {"wsd/pub-declared-elsewhere.xml", ws("Computer", "WS-Discovery", "", "", "Windows")},
      {"wsd/pub-rebound.xml", ws("Computer", "WS-Discovery")},
      {"wsd/relates-spaced.xml", ws("Printer", "WS-Discovery")},
      {"wsd/relates-upper-case.xml", std::nullopt},
      {"wsd/relates-other.xml", std::nullopt},
      {"wsd/hello.xml", std::nullopt},
      {"wsd/no-types.xml", ws("", "WS-Discovery", "Lobby")},
      {"wsd/byte-order-mark.xml", std::nullopt},
      {"wsd/leading-space.xml", std::nullopt},
      {"wsd/doctype-html.xml", std::nullopt},
      {"wsd/billion-laughs.xml", std::nullopt},
      {"wsd/billion-laughs-utf16.xml", std::nullopt},
      {"wsd/malformed.xml", std::nullopt},
      {"wsd/cdata-scopes.xml", ws("Network camera", "ONVIF video")},
      {"wsd/scope-edges.xml", ws("Network camera", "ONVIF video", "Bad%2")},
      {"wsd/text-bound.xml", ws("Network camera", "ONVIF video")},
      {"wsd/repeated-scopes.xml", ws("Network camera", "ONVIF video", "Yard", "CAM-9")},
      {"wsd/default-namespace.xml", ws("Printer", "WS-Discovery")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = fixture(std::string("replies/") + c.file);
    EXPECT_EQ(wsAdvertisement(bytes, kSender, kRequestID), c.expected);
    EXPECT_EQ(ssdpAdvertisement(bytes, kSender), std::nullopt);
  }
}

TEST(WSAdvertisement, DocumentTypeDeclarationAnywhereInAnyCase) {
  const auto reply = [](const std::string& tail) {
    return "<e xmlns:p=\"urn:p\"><p:RelatesTo>" + kRequestID +
           "</p:RelatesTo><p:Types>p:PrintDeviceType</p:Types>" + tail + "</e>";
  };
  const struct {
    const char* what;
    std::string datagram;
    std::optional<Advertisement> expected;
  } cases[] = {
      {"none", reply(""), ws("Printer", "WS-Discovery")},
      {"upper case, after another markup declaration",
       "<?xml version=\"1.0\"?><!-- note --><!DOCTYPE e>" + reply(""), std::nullopt},
      {"mixed case, inside a comment", reply("<!-- <!DocType -->"), std::nullopt},
      {"one letter short", reply("<!-- <!DOCTYP -->"), ws("Printer", "WS-Discovery")},
      {"only escaped", reply("&lt;!DOCTYPE"), ws("Printer", "WS-Discovery")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wsAdvertisement(c.datagram, kSender, kRequestID), c.expected);
  }
}

// Replies captured from the lab's real peers.
TEST(CapturedReplies, SSDPFromTheGatewayAndTheMediaServer) {
  const std::string router = "Debian/6.18.44-fc-v3296 UPnP/1.1 MiniUPnPd/2.3.1";
  const std::string minidlna = "Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0";
  const struct {
    const char* host;
    std::vector<const char*> files;
    AdvertisementSet expected;  // after collapsing identical records
  } cases[] = {
      {"router",
       {"device-internetgatewaydevice-2", "device-wanconnectiondevice-2", "device-wandevice-2",
        "rootdevice", "service-deviceprotection-1", "service-layer3forwarding-1",
        "service-wancommoninterfaceconfig-1", "service-wanipconnection-2",
        "service-wanipv6firewallcontrol-1", "service-wanpppconnection-1", "uuid", "uuid-2",
        "uuid-3"},
       {ssdp("Router", "Internet Gateway", router), ssdp("", "UPnP", router)}},
      {"mediaserver",
       {"device-mediaserver-1", "rootdevice", "service-connectionmanager-1",
        "service-contentdirectory-1", "service-x-ms-mediareceiverregistrar-1", "uuid"},
       {ssdp("Media device", "Media discovery", minidlna), ssdp("", "UPnP", minidlna)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    AdvertisementSet found;
    for (const char* file : c.files) {
      const std::string bytes =
          fixture(std::string("lab/ssdp/") + c.host + "-" + file + ".bin");
      const auto advertisement = ssdpAdvertisement(bytes, kSender);
      EXPECT_TRUE(advertisement.has_value()) << file;
      if (advertisement) found.insert(*advertisement);
    }
    EXPECT_EQ(found, c.expected) << testing::PrintToString(found);
  }
}

TEST(CapturedReplies, WSDiscoveryProbeMatches) {
  const std::string untyped = kRequestID;
  const std::string typed = "urn:uuid:6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
  const Advertisement windows = ws("Computer", "WS-Discovery", "", "", "Windows");
  const struct {
    const char* file;
    std::string requestID;
    std::optional<Advertisement> expected;
  } cases[] = {
      {"camera-probematches-untyped.xml", untyped,
       ws("Network camera", "ONVIF video", "Front Door", "IPC-123")},
      {"windows-probematches-untyped.xml", untyped, windows},
      {"windows-probematches-typed.xml", typed, windows},
      {"fileserver-probematches-typed.xml", typed, windows},
      // Answers to someone else's Probe.
      {"windows-probematches-typed.xml", untyped, std::nullopt},
      {"camera-probematches-untyped.xml", typed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " for " + c.requestID);
    const std::string bytes = fixture(std::string("lab/wsd/") + c.file);
    EXPECT_EQ(ssdpAdvertisement(bytes, kSender), std::nullopt);
    EXPECT_EQ(wsAdvertisement(bytes, kSender, c.requestID), c.expected);
  }
}

TEST(WSAdvertisement, ScopeValues) {
  const auto reply = [](const std::string& scopes) {
    return "<e xmlns:p=\"urn:p\"><p:RelatesTo>" + kRequestID + "</p:RelatesTo><p:Scopes>" +
           scopes + "</p:Scopes></e>";
  };
  const struct {
    const char* what;
    std::string scopes;
    std::string name;
    std::string model;
  } cases[] = {
      {"percent-escapes decoded", "onvif://www.onvif.org/name/Caf%C3%A9%20Bar", "Caf\xC3\xA9 Bar", ""},
      {"decoded control characters removed", "onvif://www.onvif.org/name/A%07B", "AB", ""},
      {"escapes that are not UTF-8 leave the raw text", "onvif://www.onvif.org/name/X%FF", "X%FF",
       ""},
      {"empty pieces dropped", "onvif://www.onvif.org//hardware//HW-2/", "", "HW-2"},
      {"line breaks separate scopes",
       "\n onvif://www.onvif.org/name/North\n\tonvif://www.onvif.org/hardware/N1\n", "North",
       "N1"},
      {"keys in exact case only", "onvif://www.onvif.org/Name/Upper onvif://www.onvif.org/HARDWARE/U",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wsAdvertisement(reply(c.scopes), kSender, kRequestID),
              ws("", "WS-Discovery", c.name, c.model));
  }
}

// Drives the callbacks as the parser would, chunk by chunk.
TEST(DiscoveryXML, CollectsRecognisedTextUpToTheBound) {
  const std::string accented = "\xC3\xA9";
  std::string manyAccents;
  for (int i = 0; i < 4095; ++i) manyAccents += accented;
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    std::string collected;
  } cases[] = {
      {"the chunk that reaches the bound is kept whole",
       {std::string(4095, 'a'), "bcd", "e"}, std::string(4095, 'a') + "bcd"},
      {"nothing after exactly 4096", {std::string(4096, 'a'), "b"}, std::string(4096, 'a')},
      {"characters, not bytes, are counted", {manyAccents, "x", "y"}, manyAccents + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryXML document;
    document.didStartElement("Scopes", "urn:d", "d:Scopes");
    for (const std::string& chunk : c.chunks) document.foundCharacters(chunk);
    document.didEndElement("Scopes", "urn:d", "d:Scopes");
    EXPECT_EQ(document.values["Scopes"], c.collected);
  }
}

TEST(DiscoveryXML, ReadingFollowsRecognisedElementsOnly) {
  DiscoveryXML document;
  document.foundCharacters("before");
  document.didStartElement("Address", "urn:a", "a:Address");
  document.foundCharacters("urn:uuid:x");
  document.didStartElement("Types", "urn:d", "d:Types");
  document.foundCharacters("dn:Network");
  document.didStartElement("Extra", "urn:x", "x:Extra");  // a child's text counts too
  document.foundCharacters("VideoTransmitter");
  document.didEndElement("Extra", "urn:x", "x:Extra");
  document.foundCharacters(" tds:Device");
  document.didEndElement("Types", "urn:d", "d:Types");
  document.foundCharacters("after");
  document.didStartElement("Types", "urn:d", "d:Types");
  document.foundCharacters(" again");
  document.didEndElement("Types", "urn:d", "d:Types");

  EXPECT_EQ(document.values, (std::map<std::string, std::string>{
                                 {"Types", "dn:NetworkVideoTransmitter tds:Device again"}}));
  EXPECT_FALSE(document.reading.has_value());
}

TEST(DiscoveryXML, PrefixesKeepTheLastDeclaration) {
  DiscoveryXML document;
  document.didStartMappingPrefix("pub", "http://schemas.microsoft.com/windows/pub/2005/07");
  document.didStartMappingPrefix("", "urn:default");
  document.didStartMappingPrefix("pub", "http://example.com/pub");
  EXPECT_EQ(document.prefixes, (std::map<std::string, std::string>{
                                   {"", "urn:default"}, {"pub", "http://example.com/pub"}}));
}

}  // namespace
}  // namespace veltrane
