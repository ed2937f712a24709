// Test support: the lab scanner's interface as the inventory would describe it.
#pragma once

#include <net/if.h>

#include <string>
#include <vector>

#include "discovery/net/addresses.h"
#include "discovery/net/interfaces.h"
#include "tests/lab/lab_guard.h"

namespace veltrane {

inline LocalInterface scannerLink(const lab::Lab& lab) {
  const auto mask6 = [](int prefix) {
    std::vector<uint8_t> mask(16, 0);
    for (int i = 0; i < prefix; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return mask;
  };
  const int prefix = std::stoi(lab.subnet.substr(lab.subnet.find('/') + 1));
  LocalInterface link;
  link.id = lab.interfaceName;
  link.name = lab.interfaceName;
  link.index = if_nametoindex(lab.interfaceName.c_str());
  link.hardware = lab.hardware;
  link.ipv4 = {{ipv4Value(lab.address).value(), prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix)}};
  link.addresses.insert(lab.address);
  for (const std::string& address : {lab.address6, lab.linkLocal}) {
    if (address.empty()) continue;
    link.ipv6.push_back({ipv6Bytes(address).value(), mask6(64)});
    link.addresses.insert(address);
  }
  return link;
}

}  // namespace veltrane
