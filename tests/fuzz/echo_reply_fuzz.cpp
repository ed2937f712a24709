// The echo-reply test on any datagram: four bytes of marker and four of
// sender address come first, the datagram follows.
#include <cstdint>
#include <vector>

#include "discovery/probe/probe_messages.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

namespace {

uint32_t bigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const uint32_t marker = bigEndian32(data);
  const uint32_t sender = bigEndian32(data + 4);
  const IPv4Network network{*ipv4Value("10.77.0.10"), 0xffffff00};
  const std::span<const uint8_t> datagram(data + 8, size - 8);

  if (isEchoReply(datagram, sender, network, marker)) {
    fuzz::check(network.contains(sender) && sender != network.address, "a reply comes from the network");
  }

  // Our own request turned into a reply by its peer, with and without the
  // IPv4 header a raw socket adds, is one.
  const uint32_t peer = network.network() | (sender & 0xff);
  if (peer == network.address || peer == network.broadcast() || peer == network.network()) return 0;
  const auto request = echoRequest(marker, static_cast<uint16_t>(sender >> 16));
  std::vector<uint8_t> reply(request.begin(), request.end());
  reply[0] = 0;
  fuzz::check(isEchoReply(reply, peer, network, marker), "a reply to our request is one");
  std::vector<uint8_t> withHeader(20, 0);
  withHeader[0] = 0x45;
  withHeader.insert(withHeader.end(), reply.begin(), reply.end());
  fuzz::check(isEchoReply(withHeader, peer, network, marker), "a reply with its IPv4 header is one");
  return 0;
}
