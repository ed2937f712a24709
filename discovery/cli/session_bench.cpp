// Cost of one "watch" pass over a link of 512 devices that all advertise
// something: the merge and the encoding of the printed snapshot.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "discovery/cli/session.h"

namespace veltrane {
namespace {

/// A link of 512 answering, advertising devices and clocks the loop moves.
class BusyLink final : public SessionEnvironment {
 public:
  BusyLink() {
    LocalInterface link;
    link.id = "en0";
    link.name = "Ethernet";
    link.index = 2;
    link.hardware = "3C:22:FB:00:11:22";
    link.addresses = {"10.200.0.1"};
    link.ipv4 = {IPv4Network{*ipv4Value("10.200.0.1"), *ipv4Value("255.0.0.0")}};
    inventory_ = {link};
    primary_.ids = {"en0"};
    primary_.gateways["en0"] = {"10.0.0.2"};
    for (int i = 0; i < 512; ++i) {
      char ip[32];
      char mac[32];
      std::snprintf(ip, sizeof ip, "10.0.%d.%d", i / 250, i % 250 + 2);
      std::snprintf(mac, sizeof mac, "00:1B:63:00:%02X:%02X", i >> 8, i & 255);
      cache_.push_back({ip, mac, "ARP cache"});
      found_.echoReplies.insert(ip);
      found_.advertisements.insert({ip, "Device " + std::to_string(i), "device-" + std::to_string(i) + ".local",
                                    "Model" + std::to_string(i), "Printer", "IPP printing", "Bonjour", "", ""});
      found_.advertisements.insert({ip, "", "", "", "", "UPnP", "SSDP", "Linux/6.1 UPnP/1.0", ""});
    }
  }

  std::vector<LocalInterface> localInterfaces() override { return inventory_; }
  PrimaryInterfaces primaryInterfaces() override { return primary_; }
  std::vector<Neighbor> neighbors(const LocalInterface&) override { return cache_; }
  DiscoveryResult discover(const LocalInterface&, bool, const std::set<std::string>&) override { return found_; }
  VendorDatabase installedVendors() override {
    VendorDatabase vendors;
    vendors.owners = {{"001B63", "Apple, Inc."}};
    vendors.info.count = 1;
    return vendors;
  }
  std::optional<double> cachedVendorDate() override { return std::nullopt; }
  double uptime() override { return clock_ += 3; }
  double now() override { return clock_ + 1.7e9; }
  std::string newUUID() override { return "6F9619FF-8B86-D011-B42D-00C04FC964FF"; }

 private:
  std::vector<LocalInterface> inventory_;
  PrimaryInterfaces primary_;
  std::vector<Neighbor> cache_;
  DiscoveryResult found_;
  double clock_ = 5000;
};

/// Counts the bytes instead of printing them.
class CountingOutput final : public Output {
 public:
  Expected<void, int> write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  std::size_t written = 0;
};

void BM_WatchPass512(benchmark::State& state) {
  BusyLink link;
  CountingOutput output;
  DiscoverySession session = DiscoverySession::create(link);
  for (auto _ : state) {
    auto snapshot = session.scan("auto", link, output);
    auto printed = emit(output, *snapshot);
    benchmark::DoNotOptimize(printed);
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(output.written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WatchPass512)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane
