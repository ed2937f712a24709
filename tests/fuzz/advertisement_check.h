// The property every reply interpreter owes the JSON output: advertisements
// carry valid UTF-8 only (the encoder refuses anything else).
#pragma once

#include "discovery/net/text.h"
#include "discovery/probe/advertisement.h"
#include "tests/fuzz/fuzz_support.h"

namespace veltrane::fuzz {

inline void checkPrintable(const Advertisement& ad) {
  for (const std::string* text : {&ad.address, &ad.name, &ad.host, &ad.model, &ad.kind, &ad.service,
                                  &ad.source, &ad.software, &ad.platform}) {
    check(isValidUTF8(*text), "an advertisement's texts are UTF-8");
  }
}

}  // namespace veltrane::fuzz
