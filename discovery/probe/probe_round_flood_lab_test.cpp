// The probe round in the lab while its hostile host floods the round with
// replies of every kind and forges senders that no host has
// (tests/lab/flood.py): the round still ends in its window, still finds the
// lab's real devices and keeps nothing of the forged senders.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "discovery/probe/lab_link.h"
#include "discovery/probe/probe_round.h"
#include "discovery/probe/test_printers.h"
#include "tests/lab/lab_guard.h"

namespace veltrane {
namespace {

const lab::Host* hostile(const lab::Lab& lab) {
  for (const lab::Host& host : lab.hosts) {
    if (host.name == "hostile") return &host;
  }
  return nullptr;
}

std::size_t countFrom(const DiscoveryResult& result, const std::string& address, bool bonjour) {
  std::size_t count = 0;
  for (const Advertisement& a : result.advertisements) {
    if (a.address == address && (a.source == "Bonjour") == bonjour) ++count;
  }
  return count;
}

bool found(const DiscoveryResult& result, const std::set<std::string>& addresses, const std::string& source,
           const std::string& kind = "") {
  for (const Advertisement& a : result.advertisements) {
    if (addresses.contains(a.address) && a.source == source && (kind.empty() || a.kind == kind)) return true;
  }
  return false;
}

TEST(ProbeRoundFloodLab, RoundEndsInItsWindowAndFindsTheRealDevices) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const lab::Host* flooder = hostile(lab);
  if (flooder == nullptr) GTEST_SKIP() << "not a lab with the hostile host (lab.py up --flood)";

  // Two rounds, as a watch makes them: the floods start again with each.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto start = std::chrono::steady_clock::now();
    const DiscoveryResult result = discover(scannerLink(lab), true);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The window, and the browser's finish after it; not a flood's worth more.
    EXPECT_GE(elapsed, kProbingWindow);
    EXPECT_LT(elapsed, kProbingWindow + 1.0);

    // The floods reached the round: the hostile host's few well-formed
    // replies count, within one sender's share.
    const std::size_t multicast = countFrom(result, flooder->ipv4, false);
    EXPECT_GT(multicast, 0u) << "no flood arrived";
    EXPECT_LE(multicast, kMulticastAdvertisementsPerSender);

    // Echo replies: every host that answers, the hostile one by its own
    // kernel; none from the addresses it forged replies from.
    std::set<std::string> answering;
    for (const lab::Host& host : lab.hosts) {
      if (host.onSubnet && host.answersPing) answering.insert(host.ipv4);
    }
    EXPECT_EQ(result.echoReplies, answering);

    // Nothing from the addresses the hostile host forges senders at.
    for (const Advertisement& a : result.advertisements) {
      EXPECT_FALSE(lab.forged.contains(a.address)) << testing::PrintToString(a);
    }
    EXPECT_FALSE(lab.forged.empty());

    EXPECT_TRUE(found(result, {lab.host("router").ipv4}, "SSDP", "Router"));
    EXPECT_TRUE(found(result, {lab.host("mediaserver").ipv4}, "SSDP", "Media device"));
    EXPECT_TRUE(found(result, {lab.host("camera").ipv4}, "WS-Discovery", "Network camera"));
    EXPECT_TRUE(found(result, {lab.host("windows").ipv4}, "WS-Discovery", "Computer"));
    for (const lab::Host& host : lab.hosts) {
      if (host.services.empty() || !host.onSubnet) continue;
      SCOPED_TRACE(host.name);
      EXPECT_TRUE(found(result, {host.ipv4, host.ipv6, host.linkLocal}, "Bonjour"))
          << testing::PrintToString(result.advertisements);
    }
  }
}

}  // namespace
}  // namespace veltrane
