// Lets a packet-sending test run only inside the lab's scanner namespace, and describes that lab.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace veltrane::lab {

/// A service one host publishes over multicast DNS.
struct Service {
  std::string type;  // e.g. "_ipp._tcp"
  std::string name;  // the instance name as announced
  uint16_t port = 0;
  std::vector<std::string> txt;

  bool operator==(const Service&) const = default;
};

/// One host of the lab network, as tests/lab/topology.py defines it.
struct Host {
  std::string name;      // "printer", "router", ...
  std::string role;
  std::string hostname;  // its own host name (the mDNS name without ".local")
  std::string ipv4;
  std::string ipv6;      // ULA address; empty for a host without one
  std::string linkLocal;
  std::string hardware;  // upper-case, colon-separated
  std::string vendor;    // organisation of the prefix in the IEEE registry; empty when locally administered
  bool locallyAdministered = false;
  bool answersPing = true;
  bool onSubnet = true;  // false for the host addressed in the neighbouring subnet
  std::vector<uint16_t> tcp;     // ports that accept connections
  std::vector<Service> services;  // multicast DNS
  std::vector<std::string> mdnsFamilies;  // "ipv4", "ipv6"
  bool ssdp = false;
  std::string wsd;  // "windows", "camera", "typed" (answers typed probes only) or empty
  std::vector<std::string> peers;

  bool operator==(const Host&) const = default;
};

/// The lab the scanner namespace belongs to.
struct Lab {
  std::string runId;
  std::string interfaceName;  // the scanner's only interface besides loopback
  std::string subnet;         // e.g. "10.42.7.0/24"
  std::string otherSubnet;
  std::string prefix6;        // e.g. "fd12:3456:789a::/64"
  std::string address;        // the scanner's IPv4 address
  std::string address6;
  std::string linkLocal;
  std::string hardware;
  std::string router;         // default gateway, IPv4
  std::string router6;        // default gateway, IPv6 link-local
  std::vector<Host> hosts;
  /// Addresses of the subnet no host has, which the flood lab's hostile host
  /// forges senders at; empty in a lab without it.
  std::set<std::string> forged;

  /// The host of that name; throws std::out_of_range when there is none.
  const Host& host(std::string_view name) const;

  bool operator==(const Lab&) const = default;
};

/// Why this process must not send lab traffic, or empty text when it runs inside a
/// lab's scanner namespace: the marker is set, this is the namespace the lab
/// recorded, not the one it was started from, the lab's interface carries the
/// scanner's address and no IPv4 address outside the lab subnet is present.
std::string guardFailure();

/// The description of the lab (from $VELTRANE_LAB_FILE), read once. Call only after
/// the guard passed; throws std::runtime_error when the file cannot be read.
const Lab& current();

/// Runs `command` in the namespaces of one lab host ("switch" for the bridge),
/// through `lab.py exec`, and returns its exit status (-1 when it could not start).
int execInHost(std::string_view host, const std::vector<std::string>& command);

}  // namespace veltrane::lab

/// First statement of every packet-sending lab test: skips the test outside the lab.
#define VELTRANE_LAB_GUARD()                                                         \
  do {                                                                               \
    if (std::string veltrane_lab_why_ = ::veltrane::lab::guardFailure();             \
        !veltrane_lab_why_.empty())                                                  \
      GTEST_SKIP() << "lab guard: " << veltrane_lab_why_;                            \
  } while (false)
