// The canonical address texts on any text: what is accepted writes back to
// itself, and the canonical forms are fixed points.
#include <cstdint>
#include <cstring>

#include "discovery/net/addresses.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::textOf(data, size);

  if (const auto value = ipv4Value(text)) {
    fuzz::check(ipv4String(*value) == text, "an accepted dotted quad is its own canonical text");
  }
  if (const auto bytes = ipv6Bytes(text)) {
    const auto canonical = canonicalIP(text, "en0");
    fuzz::check(canonical && ipv6Bytes(*canonical) == bytes, "IPv6 text and its canonical form agree");
  }
  for (const std::string_view on : {"en0", ""}) {
    if (const auto canonical = canonicalIP(text, on)) {
      fuzz::check(canonical->find_first_of(std::string_view("%\0", 2)) == std::string::npos,
                  "a canonical address has no scope and no NUL");
      fuzz::check(canonicalIP(*canonical, on) == canonical, "a canonical address is a fixed point");
    }
  }
  if (const auto hardware = hardwareAddress(text)) {
    fuzz::check(hardware->size() == 17 && hardwareAddress(*hardware) == hardware,
                "a canonical hardware address is a fixed point");
  }
  (void)isLocalServiceCheckAddress(text);

  // Interface networks come from the system with contiguous masks.
  if (size >= 5) {
    IPv4Network network;
    std::memcpy(&network.address, data, 4);
    const unsigned prefix = data[4] % 33;
    network.mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    const auto targets = network.probeTargets();
    fuzz::check(targets.size() <= 254, "a sweep covers at most a /24");
    for (uint32_t target : targets) {
      fuzz::check(network.contains(target) && target != network.address, "a sweep stays in its network");
    }
    (void)network.description();
  }
  return 0;
}
