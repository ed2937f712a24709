// The WS-Discovery ProbeMatches reader on any datagram, for the request
// identifiers of the fixtures and the lab's captures.
#include <cstdint>

#include "discovery/probe/replies.h"
#include "tests/fuzz/advertisement_check.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::textOf(data, size);
  for (const char* requestID : {"urn:uuid:6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                "urn:uuid:6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e"}) {
    if (const auto ad = wsAdvertisement(bytes, "10.77.0.40", requestID)) fuzz::checkPrintable(*ad);
  }

  DiscoveryXML collected;
  XMLParser parser(bytes);
  parser.setDelegate(&collected);
  if (parser.parse()) {
    for (const auto& [element, text] : collected.values) {
      fuzz::check(isValidUTF8(text), "an element's text is UTF-8");
    }
  }
  return 0;
}
