// Cost of interpreting a round's worth (192) of SSDP and WS-Discovery replies.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "discovery/probe/replies.h"

namespace veltrane {
namespace {

const std::string kRequestID = "urn:uuid:6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The lab's captured search responses, repeated up to a round's 192.
std::vector<std::string> ssdpReplies() {
  std::vector<std::string> captured;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(VELTRANE_FIXTURES) + "/lab/ssdp")) {
    std::ifstream file(entry.path(), std::ios::binary);
    captured.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < 192 && !captured.empty(); ++i) {
    replies.push_back(captured[i % captured.size()]);
  }
  return replies;
}

std::vector<std::string> wsReplies() {
  std::vector<std::string> replies;
  for (int i = 0; i < 192; ++i) {
    replies.push_back(
        "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
        " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
        " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><soap:Header>"
        "<wsa:MessageID>urn:uuid:0a0b0c0d-1111-4222-8333-" + std::to_string(100000000000 + i) +
        "</wsa:MessageID><wsa:RelatesTo>" + kRequestID + "</wsa:RelatesTo></soap:Header>"
        "<soap:Body><wsd:ProbeMatches><wsd:ProbeMatch><wsd:Types>dn:NetworkVideoTransmitter"
        "</wsd:Types><wsd:Scopes>onvif://www.onvif.org/name/Camera%20" + std::to_string(i) +
        " onvif://www.onvif.org/hardware/IPC-123 onvif://www.onvif.org/type/video_encoder"
        "</wsd:Scopes><wsd:XAddrs>http://192.168.1.5/onvif/device_service</wsd:XAddrs>"
        "</wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>");
  }
  return replies;
}

void BM_Interpret192SSDPReplies(benchmark::State& state) {
  const auto replies = ssdpReplies();
  if (replies.size() != 192) state.SkipWithError("no captured SSDP replies");
  for (auto _ : state) {
    AdvertisementSet advertisements;
    for (const std::string& reply : replies) {
      if (auto ad = ssdpAdvertisement(reply, "192.168.1.20")) advertisements.insert(*ad);
    }
    benchmark::DoNotOptimize(advertisements);
  }
}
BENCHMARK(BM_Interpret192SSDPReplies)->Unit(benchmark::kMillisecond);

// As the round does it: SSDP first, then WS-Discovery.
void BM_Interpret192WSDiscoveryReplies(benchmark::State& state) {
  const auto replies = wsReplies();
  for (auto _ : state) {
    AdvertisementSet advertisements;
    for (const std::string& reply : replies) {
      auto ad = ssdpAdvertisement(reply, "192.168.1.20");
      if (!ad) ad = wsAdvertisement(reply, "192.168.1.20", kRequestID);
      if (ad) advertisements.insert(*ad);
    }
    benchmark::DoNotOptimize(advertisements);
  }
}
BENCHMARK(BM_Interpret192WSDiscoveryReplies)->Unit(benchmark::kMillisecond);

// A hostile 8 KB reply: one long Scopes element of tiny character chunks.
void BM_HostileWSDiscoveryReply(benchmark::State& state) {
  std::string scopes;
  while (scopes.size() < 7600) scopes += "&amp;";
  const std::string reply = "<e xmlns:p=\"urn:p\"><p:RelatesTo>" + kRequestID +
                            "</p:RelatesTo><p:Scopes>" + scopes + "</p:Scopes></e>";
  for (auto _ : state) benchmark::DoNotOptimize(wsAdvertisement(reply, "192.168.1.20", kRequestID));
}
BENCHMARK(BM_HostileWSDiscoveryReply)->Unit(benchmark::kMicrosecond);

// The lab's hostile host's replies (tests/lab/flood.py), each 8 KB or cut
// there: per datagram, as the round reads them.
std::string fill(std::string head, std::string_view tail) {
  if (head.size() + tail.size() < 8192) head.append(8192 - head.size() - tail.size(), 'X');
  return head.append(tail);
}

std::vector<std::string> hostileSSDPReplies() {
  std::string headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 700; ++i) headers += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  headers = (headers + "ST: upnp:rootdevice\r\n\r\n").substr(0, 8192);
  return {
      fill("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:Flood1:1\r\n"
           "USN: uuid:flood-1::urn:flood\r\nSERVER: Flood/1 UPnP/1.0 ",
           "\r\n\r\n"),
      headers,
      fill("HTTP/1.1 200 OK\r\nST: ", ""),
      fill("HTTP/1.1 200 OK\nST: upnp:rootdevice\nSERVER: ", "\n\n"),
      fill(std::string("HTTP/1.1 200 OK\r\nST: \x00\xff\xfe\r\nSERVER: \xc3\x28\xed\xa0\x80", 39), "\r\n\r\n"),
  };
}

std::vector<std::string> hostileWSDiscoveryReplies() {
  const auto doc = [](const std::string& match, const std::string& ns = "") {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"" + ns + ">"
           "<s:Header><a:RelatesTo>" + kRequestID + "</a:RelatesTo></s:Header>"
           "<s:Body><d:ProbeMatches><d:ProbeMatch>" + match + "</d:ProbeMatch></d:ProbeMatches></s:Body>"
           "</s:Envelope>";
  };
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::size_t depth = (8192 - doc("").size() - 40) / 7;
  std::string manyNamespaces;
  std::string names;
  for (int i = 0; i < 300; ++i) {
    manyNamespaces += " xmlns:p" + std::to_string(i) + "=\"urn:flood:" + std::to_string(i) + "\"";
    names += (i == 0 ? "p" : " p") + std::to_string(i) + ":Device";
  }
  const auto cut = [](std::string text) { return text.substr(0, 8192); };
  return {
      cut(doc("<d:Scopes>onvif://www.onvif.org/name/Flood1</d:Scopes>" + repeat("<e>", depth / 2) +
              "<d:Types>dn:NetworkVideoTransmitter</d:Types>" + repeat("</e>", depth / 2))),
      cut(doc(repeat("<e>", depth) + repeat("</e>", depth))),
      cut(doc("<d:Types>" + names + "</d:Types>", manyNamespaces)),
      cut(doc(repeat("<e>", 2 * depth))),
      cut(doc(repeat("<e>", 8192 / 3))),
  };
}

// One variant per argument, read as the round reads it: SSDP first.
void interpretOne(benchmark::State& state, const std::vector<std::string>& variants) {
  const std::string& reply = variants.at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ad = ssdpAdvertisement(reply, "192.168.1.40");
    if (!ad) ad = wsAdvertisement(reply, "192.168.1.40", kRequestID);
    benchmark::DoNotOptimize(ad);
  }
}

void BM_FloodSSDPReply(benchmark::State& state) { interpretOne(state, hostileSSDPReplies()); }
BENCHMARK(BM_FloodSSDPReply)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_FloodWSDiscoveryReply(benchmark::State& state) {
  interpretOne(state, hostileWSDiscoveryReplies());
}
BENCHMARK(BM_FloodWSDiscoveryReply)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrane
