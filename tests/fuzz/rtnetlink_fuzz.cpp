// The rtnetlink link, route, nexthop and neighbour readers on any buffer of answers,
// aligned as a receive leaves it and one byte off: both read the same, and
// every address text they write is one the address helpers read.
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "discovery/net/addresses.h"
#include "discovery/net/netlink_messages_linux.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

namespace {

struct Reading {
  std::vector<DumpRead> states;
  std::vector<LinkRecord> links;
  std::vector<RouteRecord> routes;
  std::vector<NexthopRecord> nexthops;
  std::vector<NeighborRecord> neighbors;

  bool operator==(const Reading&) const = default;
};

Reading readAll(std::span<const uint8_t> buffer, DumpRequest request) {
  Reading reading;
  reading.states.push_back(readLinkMessages(buffer, request, reading.links));
  for (int family : {AF_INET, AF_INET6}) {
    reading.states.push_back(readRouteMessages(buffer, request, family, reading.routes));
  }
  reading.states.push_back(readNexthopMessages(buffer, request, reading.nexthops));
  // The captures' neighbours are on interfaces 2 and 3.
  for (uint32_t index : {2u, 3u}) {
    reading.states.push_back(readNeighborMessages(buffer, request, index, reading.neighbors));
  }
  return reading;
}

bool isAddressText(const std::string& text) { return ipv4Value(text) || ipv6Bytes(text); }

void checkGateway(const RouteHop& hop) {
  fuzz::check(hop.gateway.empty() || isAddressText(hop.gateway), "a gateway is an address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> buffer(data, size);
  for (const DumpRequest request : {DumpRequest{}, DumpRequest{1, 0}}) {
    const Reading reading = readAll(buffer, request);
    std::vector<uint8_t> shifted(size + 1);
    std::copy(data, data + size, shifted.begin() + 1);
    fuzz::check(readAll(std::span(shifted).subspan(1), request) == reading, "alignment changes nothing");

    for (const LinkRecord& link : reading.links) {
      fuzz::check(link.name.find('\0') == std::string::npos && link.kind.find('\0') == std::string::npos,
                  "a link's texts stop at their NUL");
    }
    for (const RouteRecord& route : reading.routes) {
      checkGateway(route.hop);
      for (const RouteHop& hop : route.multipath) checkGateway(hop);
    }
    for (const NexthopRecord& nexthop : reading.nexthops) {
      fuzz::check(nexthop.id != 0, "a nexthop object has an id");
      fuzz::check(nexthop.gateway.empty() || isAddressText(nexthop.gateway), "a nexthop's gateway is an address");
    }
    for (const NeighborRecord& neighbor : reading.neighbors) {
      fuzz::check(isAddressText(neighbor.destination), "a neighbour's destination is an address");
    }
  }
  return 0;
}
