// Cost of interpreting a round's worth (192) of SSDP and WS-Discovery replies.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "discovery/probe/replies.h"

namespace veltrane {
namespace {

const std::string kRequestID = "urn:uuid:6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::vector<std::string> ssdpReplies() {
  const char* targets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                           "upnp:rootdevice", "urn:schemas-upnp-org:device:MediaServer:1",
                           "urn:dial-multiscreen-org:service:dial:1",
                           "urn:schemas-upnp-org:service:WANIPConnection:1"};
  std::vector<std::string> replies;
  for (int i = 0; i < 192; ++i) {
    const std::string target = targets[i % 5];
    replies.push_back("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
                      "\r\nUSN: uuid:abcd-" + std::to_string(i) + "::" + target +
                      "\r\nEXT:\r\nSERVER: Linux/4.4 UPnP/1.0 Gateway/2.1\r\n"
                      "LOCATION: http://192.168.1." + std::to_string(i % 250 + 2) +
                      ":5000/rootDesc.xml\r\n\r\n");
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
