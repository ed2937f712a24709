// Cost of one merge of 512 devices that all advertise something: the first
// merge on a link, and the merges of the passes after it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "discovery/cli/merge.h"

namespace veltrane {
namespace {

struct BusyLink {
  LocalInterface link;
  std::vector<Neighbor> cache;
  DiscoveryResult found;
  VendorDatabase vendors;
  TrackedDevices tracked;
  double now = 1.7e9;

  BusyLink() {
    link.id = "en0";
    link.hardware = "3C:22:FB:00:11:22";
    link.addresses = {"10.200.0.1"};
    link.ipv4 = {IPv4Network{*ipv4Value("10.200.0.1"), *ipv4Value("255.0.0.0")}};
    for (int i = 0; i < 512; ++i) {
      char ip[32];
      char mac[32];
      std::snprintf(ip, sizeof ip, "10.0.%d.%d", i / 250, i % 250 + 2);
      std::snprintf(mac, sizeof mac, "00:1B:63:00:%02X:%02X", i >> 8, i & 255);
      cache.push_back({ip, mac, "ARP cache"});
      found.echoReplies.insert(ip);
      found.advertisements.insert({ip, "Device " + std::to_string(i), "device-" + std::to_string(i) + ".local",
                                   "Model" + std::to_string(i), "Printer", "IPP printing", "Bonjour", "", ""});
      found.advertisements.insert({ip, "", "", "", "", "UPnP", "SSDP", "Linux/6.1 UPnP/1.0", ""});
    }
    vendors.owners = {{"001B63", "Apple, Inc."}};
  }

  DeviceRows pass() {
    now += 6;
    return merge(link, {"10.0.0.2"}, cache, cache, found, now, tracked, vendors);
  }
};

// The first iteration merges into an empty session, the later ones into the
// devices of the one before: with one iteration, the first merge alone.
void BM_Merge512(benchmark::State& state) {
  BusyLink busy;
  for (auto _ : state) {
    auto devices = busy.pass();
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_Merge512)->Unit(benchmark::kMillisecond);

// Every iteration merges into the devices of the merge before.
void BM_Merge512Tracked(benchmark::State& state) {
  BusyLink busy;
  busy.pass();
  for (auto _ : state) {
    auto devices = busy.pass();
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_Merge512Tracked)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane
