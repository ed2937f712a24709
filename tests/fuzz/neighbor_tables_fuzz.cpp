// The arp and ndp text readers and the checks that turn their entries into
// neighbours: the arp output, a NUL byte, the ndp output.
#include <cstdint>

#include "discovery/net/neighbors_platform.h"
#include "discovery/net/test_interface.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::textOf(data, size);
  const std::size_t cut = std::min(input.find('\0'), input.size());
  const std::string_view arp = input.substr(0, cut);
  const std::string_view ndp = cut < input.size() ? input.substr(cut + 1) : std::string_view();

  const LocalInterface on = exampleInterface();
  const NeighborTables tables{arpTableEntries(arp, on.id), ndpTableEntries(ndp, on.id)};
  for (const Neighbor& neighbor : neighbors(tables, on)) {
    fuzz::check(canonicalIP(neighbor.ip, on.id) == neighbor.ip, "a neighbour's address is canonical");
    fuzz::check(hardwareAddress(neighbor.hardware) == neighbor.hardware,
                "a neighbour's hardware address is canonical");
    fuzz::check(on.directlyConnected(neighbor.ip), "a neighbour is on the link");
  }
  return 0;
}
