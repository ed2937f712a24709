// The probe round in the flood lab, with and without the machine's responder
// (one of the scanner's own on a private system bus). Its hostile host floods
// the round with replies of every kind and forges senders that no host has
// (tests/lab/flood.py), and its crowded host announces far more than any
// device (tests/lab/crowd.py): the round still ends in its window, every real
// device is found, nothing of the forged senders is kept, and each limit holds
// the same through both DNS-SD clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "discovery/probe/bonjour.h"
#include "discovery/probe/lab_link.h"
#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/presence.h"
#include "discovery/probe/probe_round.h"
#include "discovery/probe/test_printers.h"
#include "discovery/probe/testing/private_responder.h"
#include "tests/lab/lab_guard.h"

namespace veltrane {
namespace {

const lab::Host* hostNamed(const lab::Lab& lab, const std::string& name) {
  for (const lab::Host& host : lab.hosts) {
    if (host.name == name) return &host;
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

// Every service a real device of the lab announces gives a record with its
// name on its host.
void expectEveryAnnouncedService(const lab::Lab& lab, const AdvertisementSet& advertisements) {
  for (const lab::Host& host : lab.hosts) {
    if (!host.onSubnet) continue;
    for (const lab::Service& service : host.services) {
      bool announced = false;
      for (const Advertisement& a : advertisements) {
        announced = announced || (a.source == "Bonjour" && a.host == host.hostname + ".local" &&
                                  (a.name == service.name || service.name.ends_with("@" + a.name)));
      }
      EXPECT_TRUE(announced) << host.name << " " << service.type;
    }
  }
}

// What the crowded host announces (tests/lab/crowd.py), and the limit each
// of its announcements meets.
struct Limit {
  const char* name;
  std::function<void(const AdvertisementSet&)> holds;
};

std::map<std::string, std::set<std::string>> instancesOn(const AdvertisementSet& advertisements,
                                                         const std::string& host) {
  std::map<std::string, std::set<std::string>> instances;
  for (const Advertisement& a : advertisements) {
    if (a.source == "Bonjour" && a.host == host) instances[a.name].insert(a.address);
  }
  return instances;
}

const std::vector<Limit>& limits() {
  static const std::vector<Limit> table = {
      {"instances per responder: 200 printers on crowd.local",
       [](const AdvertisementSet& result) {
         EXPECT_LE(instancesOn(result, "crowd.local").size(), dnsSdLimits::instancesPerResponder);
       }},
      {"addresses per host: 50 streams on many-addresses.local, which has 1,000 addresses",
       [](const AdvertisementSet& result) {
         const auto streams = instancesOn(result, "many-addresses.local");
         EXPECT_LE(streams.size(), dnsSdLimits::instancesPerResponder);
         for (const auto& [name, addresses] : streams) {
           EXPECT_LE(addresses.size(), dnsSdLimits::addressesPerHost) << name;
         }
       }},
      {"the first of duplicated TXT keys: Model=First Model, then model=Second Model",
       [](const AdvertisementSet& result) {
         std::set<std::string> models;
         for (const Advertisement& a : result) {
           if (a.name == "Duplicate Keys") models.insert(a.model);
         }
         EXPECT_EQ(models, std::set<std::string>{"First Model"});
       }},
  };
  return table;
}

/// Holds the hostile host's multicast DNS flood back while it lives.
class MulticastDnsFloodHeld {
 public:
  MulticastDnsFloodHeld() { held_ = signal("USR1") == 0; }
  ~MulticastDnsFloodHeld() { signal("USR2"); }
  bool held() const { return held_; }

 private:
  static int signal(const std::string& name) {
    return lab::execInHost("hostile", {"/bin/sh", "-c", "kill -" + name + " \"$(cat /run/flood.pid)\""});
  }
  bool held_ = false;
};

// Without a responder, and with one on the bus. The hostile host's multicast
// DNS flood, sent to whichever socket asks, is held back while the responder
// runs: it keeps the responder too busy to answer anyone for seconds (1.8 to
// 3.9 s, measured), and a responder chosen before the flood began gives the
// round nothing once it has. The other floods go on.
TEST(ProbeRoundFloodLab, RoundEndsInItsWindowAndFindsTheRealDevices) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const lab::Host* flooder = hostNamed(lab, "hostile");
  if (flooder == nullptr || hostNamed(lab, "crowd") == nullptr) {
    GTEST_SKIP() << "not a lab with the hostile and the crowded host (lab.py up --flood)";
  }
  const LocalInterface link = scannerLink(lab);

  for (const bool throughResponder : {false, true}) {
    SCOPED_TRACE(throughResponder ? "with the responder on the bus" : "without a responder");
    std::unique_ptr<MulticastDnsFloodHeld> held;
    std::unique_ptr<lab::PrivateResponder> responder;
    if (throughResponder) {
      held = std::make_unique<MulticastDnsFloodHeld>();
      ASSERT_TRUE(held->held());
      responder = std::make_unique<lab::PrivateResponder>(link.id);
      ASSERT_EQ(responder->failure(), "");
      // Ready once it serves the link, whatever the last flood left it to do.
      ASSERT_NE(makeResponderQuerier(link, 5.0), nullptr);
    }

    // Two rounds, as a watch makes them: the floods start again with each.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto start = std::chrono::steady_clock::now();
      const DiscoveryResult result = discover(link, true);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The window, and the browser's finish after it; not a flood's worth more.
      EXPECT_GE(elapsed, kProbingWindow);
      EXPECT_LT(elapsed, kProbingWindow + 1.0);

      // The floods reached the round: the hostile host's few well-formed
      // SSDP and WS-Discovery replies count, within one sender's share.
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

      EXPECT_TRUE(found(result, {lab.host("router").ipv4}, "SSDP", "Router"));
      EXPECT_TRUE(found(result, {lab.host("mediaserver").ipv4}, "SSDP", "Media device"));
      EXPECT_TRUE(found(result, {lab.host("camera").ipv4}, "WS-Discovery", "Network camera"));
      EXPECT_TRUE(found(result, {lab.host("windows").ipv4}, "WS-Discovery", "Computer"));
      expectEveryAnnouncedService(lab, result.advertisements);
      // Nothing from the addresses the hostile host forges senders at.
      EXPECT_FALSE(lab.forged.empty());
      for (const Advertisement& a : result.advertisements) {
        EXPECT_FALSE(lab.forged.contains(a.address)) << testing::PrintToString(a);
      }
      for (const Limit& limit : limits()) {
        SCOPED_TRACE(limit.name);
        limit.holds(result.advertisements);
      }
      // The crowded host's streams sit at addresses no host answers for.
      EXPECT_TRUE(instancesOn(result.advertisements, "many-addresses.local").empty());
    }
  }
}

// A responder that serves the link when browsing starts, and that the flood
// then keeps from answering (the hostile host floods its port 5353 once it
// asks): our querier takes over within the window, and every real device is
// found.
TEST(ProbeRoundFloodLab, OurQuerierTakesOverFromAResponderTheFloodKeepsBusy) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  if (hostNamed(lab, "hostile") == nullptr || hostNamed(lab, "crowd") == nullptr) {
    GTEST_SKIP() << "not a lab with the hostile and the crowded host (lab.py up --flood)";
  }
  const LocalInterface link = scannerLink(lab);
  auto held = std::make_unique<MulticastDnsFloodHeld>();
  ASSERT_TRUE(held->held());
  lab::PrivateResponder responder(link.id);
  ASSERT_EQ(responder.failure(), "");
  auto client = makeResponderQuerier(link, 5.0);
  ASSERT_NE(client, nullptr);
  held.reset();
  // Who is present, as a round would know it.
  auto board = std::make_shared<PresenceBoard>();
  for (const lab::Host& host : lab.hosts) {
    for (const std::string& address : {host.ipv4, host.ipv6, host.linkLocal}) {
      if (!address.empty()) board->markPresent(address);
    }
  }
  BonjourDiscovery browser(link, std::move(client), [&link] { return makeMdnsQuerier(link); });
  browser.watchPresence(board);
  const auto start = std::chrono::steady_clock::now();
  browser.start();
  // As the round does it, between its passes.
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < kProbingWindow) {
    browser.fallBackIfBehind();
    std::this_thread::sleep_for(std::chrono::duration<double>(kPassPause));
  }
  const AdvertisementSet advertisements = browser.finish().advertisements;
  expectEveryAnnouncedService(lab, advertisements);
  for (const Limit& limit : limits()) {
    SCOPED_TRACE(limit.name);
    limit.holds(advertisements);
  }
}

// The responder itself, once the hostile host lets it answer: through it the
// crowded host's announcements meet the same limits as through our querier,
// and every real device is still found. Its host share counts by SRV target
// host, so it gives some of the crowded host's printers where our querier,
// counting by sender, has given that sender's share to its other instances.
TEST(ProbeRoundFloodLab, EachLimitHoldsThroughTheResponder) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  if (hostNamed(lab, "hostile") == nullptr || hostNamed(lab, "crowd") == nullptr) {
    GTEST_SKIP() << "not a lab with the hostile and the crowded host (lab.py up --flood)";
  }
  const LocalInterface link = scannerLink(lab);
  MulticastDnsFloodHeld held;
  ASSERT_TRUE(held.held());
  lab::PrivateResponder responder(link.id);
  ASSERT_EQ(responder.failure(), "");
  // A generous budget: it may still be busy with the last flood.
  auto client = makeResponderQuerier(link, 5.0);
  ASSERT_NE(client, nullptr);
  // Who is present, as a round would know it: the lab's hosts, and here the
  // addresses the crowded host gives its streams, so that its look-ups show.
  auto board = std::make_shared<PresenceBoard>();
  for (const lab::Host& host : lab.hosts) {
    for (const std::string& address : {host.ipv4, host.ipv6, host.linkLocal}) {
      if (!address.empty()) board->markPresent(address);
    }
  }
  for (int i = 0; i < 1000; ++i) {
    char address[32];
    std::snprintf(address, sizeof address, "fe80::a:%x", i);
    board->markPresent(address);
  }
  BonjourDiscovery browser(link, std::move(client));
  browser.watchPresence(board);
  browser.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(kProbingWindow));
  const AdvertisementSet advertisements = browser.finish().advertisements;

  expectEveryAnnouncedService(lab, advertisements);
  EXPECT_FALSE(instancesOn(advertisements, "crowd.local").empty());
  const auto streams = instancesOn(advertisements, "many-addresses.local");
  EXPECT_FALSE(streams.empty());
  for (const auto& [name, addresses] : streams) {
    EXPECT_EQ(addresses.size(), dnsSdLimits::addressesPerHost) << name;
  }
  for (const Limit& limit : limits()) {
    SCOPED_TRACE(limit.name);
    limit.holds(advertisements);
  }
}

}  // namespace
}  // namespace veltrane
