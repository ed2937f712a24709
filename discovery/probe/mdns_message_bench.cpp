// Cost of a round's worth (192) of multicast DNS answers: parsing alone, and
// parsing with the querier's matching of browse, resolve and address queries;
// and of a whole round of browsing while the flood lab's hostile host floods it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "discovery/net/addresses.h"
#include "discovery/probe/bonjour.h"
#include "discovery/probe/mdns_engine.h"
#include "discovery/probe/mdns_message.h"
#include "discovery/probe/presence.h"
#include "discovery/probe/testing/engine_querier.h"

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
    // The cost of every record, which the share of bytes would cut short.
    Engine engine(link, false, [&] { return now; }, [] { return 0.5; }, Limits{.bytesPerResponder = SIZE_MAX});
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

// Wire bytes of the flood lab's hostile messages, as tests/lab/flood.py makes them.
class Wire {
 public:
  Wire& u8(uint8_t value) {
    bytes.push_back(value);
    return *this;
  }
  Wire& u16(uint16_t value) { return u8(static_cast<uint8_t>(value >> 8)).u8(static_cast<uint8_t>(value)); }
  Wire& u32(uint32_t value) { return u16(static_cast<uint16_t>(value >> 16)).u16(static_cast<uint16_t>(value)); }
  Wire& raw(std::string_view data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Wire& raw(const std::vector<uint8_t>& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  /// A response header with these counts.
  static Wire response(uint16_t answers, uint16_t additional = 0) {
    Wire wire;
    wire.u16(0).u16(0x8400).u16(0).u16(answers).u16(0).u16(additional);
    return wire;
  }
  /// One record of class IN with the cache-flush bit.
  Wire& record(std::string_view owner, uint16_t type, std::string_view data, uint16_t rclass = 0x8001) {
    raw(owner).u16(type).u16(rclass).u32(120).u16(static_cast<uint16_t>(data.size()));
    return raw(data);
  }

  std::vector<uint8_t> bytes;
};

std::string labelsOf(std::initializer_list<std::string_view> labels) {
  std::string name;
  for (std::string_view label : labels) {
    name.push_back(static_cast<char>(label.size()));
    name.append(label);
  }
  name.push_back('\0');
  return name;
}

std::string fourDigits(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", i % 10000);
  return text;
}

const std::string kPointerToFirstName("\xC0\x0C", 2);

// The n-th datagram of the hostile host's multicast DNS flood: its six kinds
// of answer in turn.
std::vector<uint8_t> floodDatagram(int n) {
  const std::string ipp = labelsOf({"_ipp", "_tcp", "local"});
  const auto address = [](int a, int b, int c, int d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
  };
  switch (n % 6) {
    case 0: {  // 330 PTR records under the browsed name, each a new instance
      Wire wire = Wire::response(330);
      for (int i = 0; i < 330; ++i) {
        wire.record(i == 0 ? ipp : kPointerToFirstName, RecordType::ptr,
                    "\x09" "Flood" + fourDigits(i) + kPointerToFirstName);
      }
      return wire.bytes;
    }
    case 1: {  // 480 A records under one host name
      Wire wire = Wire::response(480);
      const std::string host = labelsOf({"hostile" + std::to_string(n % 10), "local"});
      for (int i = 0; i < 480; ++i) {
        wire.record(i == 0 ? host : kPointerToFirstName, RecordType::a, address(10, 1, i / 256, i % 256));
      }
      return wire.bytes;
    }
    case 2: {  // a name that points at itself
      Wire wire = Wire::response(1);
      wire.raw(kPointerToFirstName).u16(RecordType::ptr).u16(1).u32(120).u16(2).raw(kPointerToFirstName);
      return wire.bytes;
    }
    case 3: {  // two names that point at each other
      const uint16_t second = 12 + 7 + 10 + 4;
      Wire wire = Wire::response(2);
      wire.raw("\x04loop").u16(0xC000 | second).u16(RecordType::a).u16(1).u32(120).u16(4).raw(address(10, 0, 0, 1));
      wire.raw("\x04pool").raw(kPointerToFirstName).u16(RecordType::a).u16(1).u32(120).u16(4).raw(address(10, 0, 0, 2));
      return wire.bytes;
    }
    case 4: {  // a chain of pointers nearly 8 KB long, a second record's name at its end
      const std::string chainName = labelsOf({"chain"});
      const std::size_t start = 12 + chainName.size() + 10;
      std::string links = "\x05" "chain" + std::string(1, '\0');
      std::size_t previous = start;
      while (links.size() < 8192 - 120) {
        const std::size_t here = start + links.size();
        links += "\x01x";
        links.push_back(static_cast<char>(0xC0 | (previous >> 8)));
        links.push_back(static_cast<char>(previous & 0xff));
        previous = here;
      }
      Wire wire = Wire::response(2);
      wire.record(chainName, 10, links);
      wire.u16(static_cast<uint16_t>(0xC000 | previous)).u16(RecordType::a).u16(1).u32(120).u16(4).raw(address(10, 0, 0, 3));
      return wire.bytes;
    }
    default: {  // more records announced than sent, and one longer than the message
      Wire wire = Wire::response(200, 50);
      char cut[8];
      std::snprintf(cut, sizeof cut, "Cut%02d", n % 100);
      wire.record(ipp, RecordType::ptr, "\x05" + std::string(cut) + kPointerToFirstName);
      wire.raw(ipp).u16(RecordType::txt).u16(1).u32(120).u16(4000).raw("\x05hello");
      return wire.bytes;
    }
  }
}

// What one forged sender sends after each query: 32 printers on its own host
// at its own address, five a message (tests/lab/flood.py, forged_mdns).
std::vector<std::vector<uint8_t>> forgedAnswers(int k, const std::string& sender) {
  const std::string ipp = labelsOf({"_ipp", "_tcp", "local"});
  const std::string host = labelsOf({"forged-" + std::to_string(k), "local"});
  const uint32_t value = ipv4Value(sender).value();
  const char address[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
  std::vector<std::vector<uint8_t>> messages;
  for (int first = 0; first < 32; first += 5) {
    const int last = std::min(first + 5, 32);
    Wire message = Wire::response(static_cast<uint16_t>(3 * (last - first) + 1));
    for (int i = first; i < last; ++i) {
      const std::string instance =
          labelsOf({"Forged " + std::to_string(k) + "-" + std::to_string(i), "_ipp", "_tcp", "local"});
      char model[16];
      std::snprintf(model, sizeof model, "ty=Forged %03d", i);
      message.record(ipp, RecordType::ptr, instance, 1);
      message.record(instance, RecordType::srv, std::string("\0\0\0\0\x02\x77", 6) + host);
      message.record(instance, RecordType::txt, std::string(1, '\x0d') + model);
    }
    message.record(host, RecordType::a, std::string_view(address, 4));
    messages.push_back(message.bytes);
  }
  return messages;
}

// A presentation name ("crowd.local") in wire form, uncompressed.
std::string wireOf(std::string_view name) {
  std::string wire;
  while (!name.empty()) {
    const std::size_t dot = std::min(name.find('.'), name.size());
    wire.push_back(static_cast<char>(dot));
    wire.append(name.substr(0, dot));
    name.remove_prefix(std::min(dot + 1, name.size()));
  }
  wire.push_back('\0');
  return wire;
}

// Response messages of at most 1400 bytes of records, each group of records whole in one.
std::vector<std::vector<uint8_t>> packed(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<std::string> current;
  std::size_t size = 0;
  auto close = [&] {
    if (current.empty()) return;
    Wire message = Wire::response(static_cast<uint16_t>(current.size()));
    for (const std::string& record : current) message.raw(record);
    messages.push_back(message.bytes);
    current.clear();
    size = 0;
  };
  for (const auto& group : groups) {
    std::size_t length = 0;
    for (const std::string& record : group) length += record.size();
    if (size + length > 1400) close();
    current.insert(current.end(), group.begin(), group.end());
    size += length;
  }
  close();
  return messages;
}

std::string plainRecord(std::string_view owner, uint16_t type, std::string_view data) {
  Wire wire;
  wire.raw(wireOf(owner)).u16(type).u16(1).u32(120).u16(static_cast<uint16_t>(data.size())).raw(data);
  return std::string(wire.bytes.begin(), wire.bytes.end());
}

// The flood lab's crowded host (tests/lab/crowd.py) answering the round's
// questions: 200 printers and one with duplicated TXT keys under "_ipp._tcp",
// 50 streams under "_rtsp._tcp", and the addresses of their hosts, one of
// which has 1,000 link-local IPv6 addresses.
std::vector<std::vector<uint8_t>> crowdBrowseAnswers() {
  std::vector<std::vector<std::string>> groups;
  auto instance = [&](const std::string& name, const std::string& service, const std::string& host,
                      std::string txt) {
    const std::string full = name + "." + service;
    groups.push_back({plainRecord(service, RecordType::ptr, wireOf(full)),
                      plainRecord(full, RecordType::srv, std::string("\0\0\0\0\x02\x77", 6) + wireOf(host)),
                      plainRecord(full, RecordType::txt, txt)});
  };
  const auto items = [](std::initializer_list<std::string_view> list) {
    std::string txt;
    for (std::string_view item : list) txt.append(1, static_cast<char>(item.size())).append(item);
    return txt;
  };
  instance("Duplicate Keys", "_ipp._tcp.local", "keys.local",
           items({"txtvers=1", "Model=First Model", "model=Second Model", "ty=Third Model"}));
  for (int i = 0; i < 50; ++i) {
    instance("Crowd Stream " + fourDigits(i).substr(2), "_rtsp._tcp.local", "many-addresses.local", items({"txtvers=1"}));
  }
  for (int i = 0; i < 200; ++i) {
    instance("Crowd Printer " + fourDigits(i).substr(1), "_ipp._tcp.local", "crowd.local",
             items({"txtvers=1", "ty=Crowd Laser"}));
  }
  return packed(groups);
}

std::vector<std::vector<uint8_t>> crowdAddressAnswers(const std::string& address) {
  const uint32_t value = ipv4Value(address).value();
  const std::string a{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                      static_cast<char>(value)};
  std::vector<std::vector<std::string>> groups = {{plainRecord("keys.local", RecordType::a, a)},
                                                  {plainRecord("crowd.local", RecordType::a, a)}};
  for (int i = 0; i < 1000; ++i) {
    std::string aaaa(16, '\0');
    aaaa[0] = static_cast<char>(0xfe);
    aaaa[1] = static_cast<char>(0x80);
    aaaa[11] = 0x0a;
    aaaa[14] = static_cast<char>(i >> 8);
    aaaa[15] = static_cast<char>(i);
    groups.push_back({plainRecord("many-addresses.local", RecordType::aaaa, aaaa)});
  }
  return packed(groups);
}

struct Arrival {
  double at = 0;
  std::string sender;
  std::vector<uint8_t> bytes;
};

// One round of the flood lab as our querier hears it: the real devices and
// the crowded host answer each of the three query bursts (the crowded host
// the host lookups too), seven forged senders name 32 printers each, and the
// hostile host sends its six kinds of answer 400 times a second.
std::vector<Arrival> floodedRound(double window) {
  std::vector<Arrival> arrivals;
  const std::vector<std::pair<std::string, std::string>> devices = {
      {"printer.bin", "192.168.1.40"}, {"raop.bin", "192.168.1.50"}, {"ipv6-only.bin", "fe80::2:7"},
      {"utf8-host.bin", "192.168.1.41"}, {"escaped-host.bin", "192.168.1.42"}};
  for (double burst : {0.08, 1.08, 2.08}) {
    for (const auto& [file, sender] : devices) arrivals.push_back({burst, sender, fixture(file)});
    for (int k = 0; k < 7; ++k) {
      const std::string sender = "192.168.1." + std::to_string(150 + k);
      for (auto& message : forgedAnswers(k, sender)) arrivals.push_back({burst, sender, std::move(message)});
    }
    for (auto& message : crowdBrowseAnswers()) arrivals.push_back({burst, "192.168.1.77", std::move(message)});
    for (auto& message : crowdAddressAnswers("192.168.1.77")) {
      arrivals.push_back({burst + 0.1, "192.168.1.77", std::move(message)});
    }
  }
  int n = 0;
  for (double at = 0.08; at < window; at += 1.0 / 400, ++n) arrivals.push_back({at, "192.168.1.66", floodDatagram(n)});
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  return arrivals;
}

// A whole probing round's browsing (2.5 s) through our querier's core while
// the hostile host floods it, with the querier's own work after each datagram
// (answers from the cache, the questions due, when to wake next); with the
// round's share of bytes per responder (share:1) and without it (share:0).
// The lab's figure is this and the sockets, the other floods and the rest of
// the round: probe_round_bench.sh BUILD 10 flood.
void BrowserHearsAFloodedRound(benchmark::State& state) {
  Limits limits;
  if (state.range(0) == 0) limits.bytesPerResponder = SIZE_MAX;
  const std::vector<Arrival> arrivals = floodedRound(2.5);
  LocalInterface link;
  link.id = "eth1";
  link.index = 7;
  link.ipv4 = {IPv4Network{0xc0a80114, 0xffffff00}};  // 192.168.1.20/24
  IPv6Network v6;
  v6.address = *ipv6Bytes("fe80::20");
  v6.mask = *ipv6Bytes("ffff:ffff:ffff:ffff::");
  link.ipv6 = {v6};
  std::size_t found = 0;
  std::size_t real = 0;
  std::size_t cached = 0;
  for (auto _ : state) {
    auto owned = std::make_unique<EngineQuerier>(link, limits);
    EngineQuerier& querier = *owned;
    auto board = std::make_shared<PresenceBoard>();
    for (const char* present : {"192.168.1.40", "fe80::1:40", "192.168.1.50", "fe80::2:7", "192.168.1.41",
                                "192.168.1.42", "192.168.1.66", "192.168.1.77"}) {
      board->markPresent(present);
    }
    BonjourDiscovery browser(link, std::move(owned));
    browser.watchPresence(board);
    browser.start();
    for (const Arrival& arrival : arrivals) {
      querier.now = 100.0 + arrival.at;
      querier.engine.receive(arrival.bytes, 7, arrival.sender, port);
      querier.engine.deliverPending();
      benchmark::DoNotOptimize(querier.engine.due());
      benchmark::DoNotOptimize(querier.engine.nextDue());
    }
    cached = querier.engine.cachedRecords();
    const auto result = browser.finish();
    found = result.advertisements.size();
    real = 0;
    for (const Advertisement& a : result.advertisements) {
      real += board->present(a.address) && a.address != "192.168.1.66" && a.address != "192.168.1.77";
    }
  }
  state.counters["datagrams"] = static_cast<double>(arrivals.size());
  state.counters["records"] = static_cast<double>(found);
  state.counters["cached"] = static_cast<double>(cached);
  state.counters["real_device_records"] = static_cast<double>(real);
}
BENCHMARK(BrowserHearsAFloodedRound)->ArgName("share")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane::mdns
