// The interface the tests' examples use: en0 with one IPv4 and one IPv6 network.
#pragma once

#include "discovery/net/interfaces.h"

namespace veltrane {

inline LocalInterface exampleInterface() {
  return LocalInterface{
      .id = "en0",
      .name = "Ethernet",
      .index = 4,
      .addresses = {"192.168.1.20", "2001:db8:1:2::5"},
      .hardware = "3C:22:FB:00:11:22",
      .ipv4 = {IPv4Network{*ipv4Value("192.168.1.20"), *ipv4Value("255.255.255.0")}},
      .ipv6 = {IPv6Network{*ipv6Bytes("2001:db8:1:2::5"), *ipv6Bytes("ffff:ffff:ffff:ffff::")}},
  };
}

}  // namespace veltrane
