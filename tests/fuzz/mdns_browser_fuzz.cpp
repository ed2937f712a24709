// The DNS-SD browser on our querier's core, fed a sequence of datagrams from
// several senders while its clock moves: what it announces stays displayable.
#include <cstdint>
#include <string_view>

#include "discovery/net/text.h"
#include "discovery/probe/bonjour.h"
#include "discovery/probe/testing/engine_querier.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

namespace {

// Between datagrams; the byte after it picks the sender, port and delay.
constexpr std::string_view kSeparator = "\xF0MDNS";

// On the network of the lab's captures (10.77.0.0/24, fd77:7:7::/64).
LocalInterface link() {
  LocalInterface link;
  link.id = "eth1";
  link.index = 7;
  link.ipv4 = {IPv4Network{*ipv4Value("10.77.0.10"), 0xffffff00}};
  for (const char* address : {"fe80::20", "fd77:7:7::10"}) {
    link.ipv6.push_back(IPv6Network{*ipv6Bytes(address), *ipv6Bytes("ffff:ffff:ffff:ffff::")});
  }
  return link;
}

constexpr std::string_view kSenders[] = {"10.77.0.20", "10.77.0.21", "fe80::211:32ff:fe0a:b0c",
                                         "fd77:7:7::20", "10.77.1.50", "192.0.2.9",
                                         "10.77.0.10", "not an address"};

bool displayable(const std::string& text) { return isValidUTF8(text) && displayText(text, 1000) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const LocalInterface on = link();
  auto owned = std::make_unique<EngineQuerier>(on);
  EngineQuerier* querier = owned.get();
  BonjourDiscovery browser(on, std::move(owned));
  browser.start();

  for (std::string_view piece : fuzz::pieces(fuzz::textOf(data, size), kSeparator)) {
    if (piece.empty()) continue;
    const auto choice = static_cast<uint8_t>(piece[0]);
    const std::string_view sender = kSenders[choice & 7];
    const uint16_t port = (choice & 8) != 0 ? 53 : 5353;
    const std::span<const uint8_t> datagram(reinterpret_cast<const uint8_t*>(piece.data()) + 1,
                                            piece.size() - 1);
    querier->runSynchronously([&] {
      querier->now += (choice >> 4) * 0.25;
      querier->engine.receive(datagram, (choice & 0x80) != 0 ? 8 : 7, sender, port);
      for (const auto& message : querier->engine.due()) (void)message;
    });
  }

  const BonjourDiscovery::Found found = browser.finish();
  for (const Advertisement& ad : found.advertisements) {
    for (const std::string* text : {&ad.name, &ad.host, &ad.model, &ad.software}) {
      fuzz::check(displayable(*text), "an announced text is displayable");
    }
  }
  return 0;
}
