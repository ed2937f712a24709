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

}  // namespace
}  // namespace veltrane
