// Cost of a round's worth (192) of multicast DNS answers: parsing alone, and
// parsing with the querier's matching of browse, resolve and address queries.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "discovery/probe/mdns_engine.h"
#include "discovery/probe/mdns_message.h"

namespace veltrane::mdns {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream file(std::string(VELTRANE_FIXTURES) + "/mdns/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Service answers with their additionals, the kind a responder sends.
std::vector<std::vector<uint8_t>> roundOfAnswers() {
  const std::vector<std::vector<uint8_t>> kinds = {fixture("printer.bin"), fixture("raop.bin"),
                                                   fixture("ipv6-only.bin"),
                                                   fixture("two-printers.bin")};
  std::vector<std::vector<uint8_t>> messages;
  for (int i = 0; i < 192; ++i) messages.push_back(kinds[i % kinds.size()]);
  return messages;
}

void ParseRoundOfAnswers(benchmark::State& state) {
  const auto messages = roundOfAnswers();
  for (auto _ : state) {
    for (const auto& message : messages) benchmark::DoNotOptimize(parseMessage(message));
  }
  state.SetItemsProcessed(state.iterations() * messages.size());
}
BENCHMARK(ParseRoundOfAnswers)->Unit(benchmark::kMillisecond);

// The worst a hostile sender gets: 192 messages of 300 records each, of
// which 256 are looked at, plus messages that loop or lie about counts.
void ParseRoundOfHostileMessages(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> kinds = {fixture("many-records.bin"), fixture("pointer-cycle.bin"),
                                                   fixture("long-name.bin"), fixture("oversized-counts.bin")};
  std::vector<std::vector<uint8_t>> messages;
  for (int i = 0; i < 192; ++i) messages.push_back(kinds[i % kinds.size()]);
  for (auto _ : state) {
    for (const auto& message : messages) benchmark::DoNotOptimize(parseMessage(message));
  }
  state.SetItemsProcessed(state.iterations() * messages.size());
}
BENCHMARK(ParseRoundOfHostileMessages)->Unit(benchmark::kMillisecond);

void EngineReceivesRoundOfAnswers(benchmark::State& state) {
  const auto messages = roundOfAnswers();
  LocalInterface link;
  link.index = 7;
  link.ipv4 = {IPv4Network{0xc0a80114, 0xffffff00}};  // 192.168.1.20/24
  for (auto _ : state) {
    Engine engine(link, false, [] { return 100.0; }, [] { return 0.5; });
    std::size_t heard = 0;
    for (const char* type : {"_ipp._tcp", "_raop._tcp", "_rtsp._tcp"}) {
      (void)engine.browse(7, type, "local.", [&](const BrowseReply&) { ++heard; });
    }
    for (const auto& message : messages) engine.receive(message, 7, "192.168.1.40", port);
    benchmark::DoNotOptimize(heard);
  }
  state.SetItemsProcessed(state.iterations() * messages.size());
}
BENCHMARK(EngineReceivesRoundOfAnswers)->Unit(benchmark::kMillisecond);

// One datagram of 256 address records for one name, all with the cache-flush
// bit, each address distinct: `block` picks the third byte.
std::vector<uint8_t> floodOfOneName(uint8_t block) {
  std::vector<uint8_t> bytes = {0, 0, 0x84, 0, 0, 0, 1, 0, 0, 0, 0, 0};  // 256 answers
  for (int i = 0; i < 256; ++i) {
    if (i == 0) {
      for (char c : std::string("\x05" "flood" "\x05" "local")) bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(0);
    } else {
      bytes.insert(bytes.end(), {0xC0, 12});
    }
    bytes.insert(bytes.end(), {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 0, block, static_cast<uint8_t>(i)});
  }
  return bytes;
}

// A flood of datagrams with many records under one name, 10 ms apart, while
// that host's addresses are looked up: every record costs the cache the same.
void EngineReceivesManyRecordsUnderOneName(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> kinds;
  for (uint8_t block = 0; block < 16; ++block) kinds.push_back(floodOfOneName(block));
  LocalInterface link;
  link.index = 7;
  link.ipv4 = {IPv4Network{0xc0a80114, 0xffffff00}};  // 192.168.1.20/24
  for (auto _ : state) {
    double now = 100.0;
    Engine engine(link, false, [&] { return now; }, [] { return 0.5; });
    std::size_t heard = 0;
    (void)engine.addressInfo(7, "flood.local.", [&](const AddressReply&) { ++heard; });
    for (int i = 0; i < 192; ++i) {
      engine.receive(kinds[i % kinds.size()], 7, "192.168.1.40", port);
      now += 0.01;
    }
    benchmark::DoNotOptimize(heard);
  }
  state.SetItemsProcessed(state.iterations() * 192);
}
BENCHMARK(EngineReceivesManyRecordsUnderOneName)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane::mdns
