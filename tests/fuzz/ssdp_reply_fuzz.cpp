// The SSDP search response reader on any datagram.
#include <cstdint>

#include "discovery/probe/replies.h"
#include "tests/fuzz/advertisement_check.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (const auto ad = ssdpAdvertisement(fuzz::textOf(data, size), "10.77.0.30")) {
    fuzz::checkPrintable(*ad);
    fuzz::check(ad->address == "10.77.0.30", "the advertisement is the sender's");
  }
  return 0;
}
