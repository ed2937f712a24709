#include "discovery/cli/session.h"

#include <gtest/gtest.h>

#include "discovery/cli/test_output.h"
#include "discovery/cli/tool.h"
#include "discovery/probe/probe_messages.h"

namespace veltrane {
namespace {

LocalInterface makeInterface(const std::string& id, const std::string& address, const std::string& mask,
                             const std::string& hardware) {
  LocalInterface link;
  link.id = id;
  link.name = "Ethernet";
  link.index = 2;
  link.hardware = hardware;
  if (!address.empty()) {
    link.addresses = {address};
    link.ipv4 = {IPv4Network{*ipv4Value(address), *ipv4Value(mask)}};
  }
  return link;
}

/// A scripted system: fixtures for every source and clocks the test moves.
class FakeEnvironment final : public SessionEnvironment {
 public:
  /// en0 as the primary interface, with this router.
  void routeThrough(const std::string& router) {
    primary.ids = {"en0"};
    primary.gateways["en0"] = {router};
  }

  std::vector<LocalInterface> inventory = {
      makeInterface("en0", "192.168.1.20", "255.255.255.0", "3C:22:FB:00:11:22")};
  PrimaryInterfaces primary;
  std::vector<Neighbor> cache;
  DiscoveryResult found;
  std::vector<bool> probes;  // one entry per discovery round
  double clock = 5000;       // uptime
  double wall = 1.7e9;
  std::optional<double> vendorDate;
  int64_t installedCount = 10000;
  int uuids = 0;
  int loads = 0;  // registry loads
  std::function<void()> during;  // runs inside each discovery round

  std::vector<LocalInterface> localInterfaces() override { return inventory; }
  PrimaryInterfaces primaryInterfaces() override { return primary; }
  std::vector<Neighbor> neighbors(const LocalInterface&) override { return cache; }
  DiscoveryResult discover(const LocalInterface&, bool probe, const std::set<std::string>&) override {
    if (during) during();
    probes.push_back(probe);
    return found;
  }
  VendorDatabase installedVendors() override {
    ++loads;
    VendorDatabase db;
    db.info.count = installedCount;
    return db;
  }
  std::optional<double> cachedVendorDate() override { return vendorDate; }
  double uptime() override { return clock; }
  double now() override { return wall; }
  std::string newUUID() override { return "UUID-" + std::to_string(++uuids); }
};

struct Pass {
  Snapshot final;
  std::vector<std::string> printed;
};

Pass run(DiscoverySession& session, FakeEnvironment& env, const std::string& selector = "auto") {
  CapturedOutput out;
  auto snapshot = session.scan(selector, env, out);
  EXPECT_TRUE(snapshot.has_value());
  return {*snapshot, out.lines()};
}

TEST(Session, FirstPassPrintsEarlySnapshotThenProbes) {
  FakeEnvironment env;
  env.routeThrough("192.168.1.1");
  env.cache = {{"192.168.1.1", "00:1B:63:0A:BB:CC", "ARP cache"}};
  env.found.echoReplies = {"192.168.1.1"};
  auto session = DiscoverySession::create(env);

  const Pass pass = run(session, env);
  ASSERT_EQ(pass.printed.size(), 1u);
  const auto early = nlohmann::json::parse(pass.printed[0]);
  EXPECT_EQ(early["initial"], true);
  EXPECT_EQ(early["linkIdentity"], pass.final.linkIdentity);
  for (const auto& device : early["devices"]) {
    for (const auto& source : device["sources"]) EXPECT_NE(source, "Ping reply");
  }
  EXPECT_FALSE(pass.final.initial);
  EXPECT_EQ(pass.final.interface, "en0");
  EXPECT_EQ(pass.final.network, "192.168.1.0/24");
  EXPECT_TRUE(pass.final.activeIPv4);
  EXPECT_EQ(env.probes, std::vector<bool>{true});
  EXPECT_EQ(pass.final.devices.size(), 2u);

  // Later passes on the same link print no early snapshot.
  env.clock += 6;
  EXPECT_TRUE(run(session, env).printed.empty());
}

// An entry the table holds but its device did not confirm lately (our own
// sweep may have put it back to verification) is no evidence, unless the
// device answers the round.
TEST(Session, UnconfirmedEntriesCountOnlyWhenTheirDeviceAnswers) {
  FakeEnvironment env;
  env.cache = {{"192.168.1.30", "00:1B:63:00:00:30", "ARP cache", false},
               {"192.168.1.31", "00:1B:63:00:00:31", "ARP cache", false},
               {"fe80::32", "00:1B:63:00:00:32", "IPv6 neighbor cache", false}};
  env.found.answered = {"192.168.1.31", "fe80::32"};
  auto session = DiscoverySession::create(env);
  const Pass pass = run(session, env);

  ASSERT_EQ(pass.printed.size(), 1u);
  const auto early = nlohmann::json::parse(pass.printed[0]);
  EXPECT_EQ(early["devices"].size(), 1u);  // this machine alone
  EXPECT_EQ(session.tracked.count("mac:00:1B:63:00:00:30"), 0u);
  ASSERT_EQ(session.tracked.count("mac:00:1B:63:00:00:31"), 1u);
  // Not in the reading before the round that counted: a new entry.
  EXPECT_EQ(session.tracked.at("mac:00:1B:63:00:00:31").device->status, "Discovered");
  ASSERT_EQ(session.tracked.count("mac:00:1B:63:00:00:32"), 1u);
  EXPECT_EQ(session.tracked.at("mac:00:1B:63:00:00:32").device->addresses,
            std::vector<std::string>{"fe80::32"});
}

TEST(Session, ProbesEvery22SecondsOfUptime) {
  FakeEnvironment env;
  auto session = DiscoverySession::create(env);
  const double t = env.clock;
  for (double offset : {0.0, 6.0, 12.0, 18.0, 21.9, 22.0, 28.0, 44.0}) {
    env.clock = t + offset;
    run(session, env);
  }
  EXPECT_EQ(env.probes, (std::vector<bool>{true, false, false, false, false, true, false, true}));
}

TEST(Session, LinkChangeForgetsDevicesAndProbesAtOnce) {
  FakeEnvironment env;
  env.routeThrough("192.168.1.1");
  env.cache = {{"192.168.1.30", "00:1B:63:00:00:30", "ARP cache"}};
  auto session = DiscoverySession::create(env);
  const Pass first = run(session, env);

  env.clock += 6;
  env.routeThrough("192.168.1.254");  // another router: another network
  env.cache = {};
  const Pass moved = run(session, env);
  ASSERT_EQ(moved.printed.size(), 1u);
  EXPECT_NE(moved.final.linkIdentity, first.final.linkIdentity);
  EXPECT_EQ(nlohmann::json::parse(moved.printed[0])["linkIdentity"], moved.final.linkIdentity);
  EXPECT_EQ(session.tracked.count("mac:00:1B:63:00:00:30"), 0u);
  EXPECT_EQ(env.probes, (std::vector<bool>{true, true}));
}

TEST(Session, InterfaceChoice) {
  FakeEnvironment env;
  env.inventory = {makeInterface("bridge0", "", "", ""),
                   makeInterface("en1", "10.0.0.5", "255.255.0.0", "00:1B:63:00:00:01"),
                   makeInterface("en2", "192.168.1.20", "255.255.255.0", "00:1B:63:00:00:02")};
  env.inventory[0].addresses = {"fe80::1"};
  auto session = DiscoverySession::create(env);

  // No primary interface: the first with IPv4.
  Pass pass = run(session, env);
  EXPECT_EQ(pass.final.interface, "en1");
  EXPECT_FALSE(pass.final.activeIPv4);  // a /16 is never swept
  EXPECT_EQ(pass.final.interfaces.size(), 3u);

  env.primary.ids = {"en9", "en2"};
  EXPECT_EQ(run(session, env).final.interface, "en2");
  EXPECT_EQ(run(session, env, "bridge0").final.network, "IPv6");

  // A missing interface is not an error: one document, no devices.
  const std::size_t rounds = env.probes.size();
  for (const char* selector : {"en9", ""}) {
    pass = run(session, env, selector);
    EXPECT_TRUE(pass.printed.empty());
    EXPECT_EQ(pass.final.interface, "");
    EXPECT_EQ(pass.final.network, "");
    EXPECT_TRUE(pass.final.devices.empty());
    EXPECT_FALSE(pass.final.activeIPv4);
  }
  EXPECT_EQ(env.probes.size(), rounds);
}

// "info" says which interface "auto" stands for; it must be the one a scan
// pass on the same reading of the system scans.
TEST(Session, InfoNamesTheInterfaceThatAScanChooses) {
  LocalInterface bridge = makeInterface("bridge0", "", "", "");
  bridge.addresses = {"fe80::1"};
  const LocalInterface en1 = makeInterface("en1", "10.0.0.5", "255.255.255.0", "00:1B:63:00:00:01");
  const LocalInterface en2 = makeInterface("en2", "192.168.1.20", "255.255.255.0", "00:1B:63:00:00:02");
  const struct {
    std::vector<LocalInterface> inventory;
    std::vector<std::string> primary;
    std::string chosen;
  } cases[] = {
      {{bridge, en1, en2}, {}, "en1"},              // no primary: the first with IPv4
      {{bridge, en1, en2}, {"en9", "en2"}, "en2"},  // a primary id the inventory lacks is passed over
      {{bridge, en1, en2}, {"bridge0", "en1"}, "bridge0"},
      {{bridge}, {}, "bridge0"},                    // none with IPv4: the first
      {{}, {"en0"}, ""},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    env.inventory = c.inventory;
    env.primary.ids = c.primary;
    for (const std::string& id : c.primary) env.primary.gateways[id] = {"10.0.0.1"};
    auto session = DiscoverySession::create(env);
    const std::string scanned = run(session, env).final.interface;
    EXPECT_EQ(scanned, c.chosen);

    const DiscoveryInfo info = discoveryInfo(env.inventory, env.primary, VendorInfo{});
    EXPECT_EQ(info.automatic.value_or(""), scanned);
    EXPECT_EQ(info.automatic.has_value(), !scanned.empty());
    EXPECT_EQ(info.primary, c.primary);
    EXPECT_EQ(info.gateways, env.primary.gateways);
    EXPECT_EQ(info.interfaces.size(), c.inventory.size());
  }
}

TEST(Session, ReloadsRegistryWhenCachedFileDateChanges) {
  FakeEnvironment env;
  auto session = DiscoverySession::create(env);
  struct Step {
    std::optional<double> date;
    int64_t installed;
    int64_t shown;
  } steps[] = {
      {std::nullopt, 20000, 10000},  // both absent: no reload
      {100.0, 30000, 30000},         // appeared
      {100.0, 40000, 30000},         // unchanged
      {200.0, 50000, 50000},         // replaced
      {std::nullopt, 60000, 60000},  // vanished
  };
  for (const Step& step : steps) {
    env.vendorDate = step.date;
    env.installedCount = step.installed;
    env.clock += 6;
    EXPECT_EQ(run(session, env).final.vendorInfo.count, step.shown);
  }
  EXPECT_EQ(env.loads, 4);
}

TEST(Session, FirstPassKeepsTheRegistryLoadedAtStart) {
  FakeEnvironment env;
  env.vendorDate = 100.0;
  auto session = DiscoverySession::create(env);
  run(session, env);
  EXPECT_EQ(env.loads, 1);
}

TEST(Session, FailedEarlyPrintEndsThePass) {
  FakeEnvironment env;
  auto session = DiscoverySession::create(env);
  CapturedOutput broken;
  broken.failWith = EPIPE;
  EXPECT_FALSE(session.scan("auto", env, broken).has_value());
  EXPECT_FALSE(session.initialized);
  EXPECT_TRUE(env.probes.empty());
}

TEST(ScanLoop, ScanPrintsTwoDocumentsWatchKeepsItsCadence) {
  FakeEnvironment env;
  CapturedOutput scan;
  ASSERT_TRUE(scanLoop(ScanCommand{"auto", false}, env, scan, [](double) { return true; }));
  const auto lines = scan.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["initial"], true);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["initial"], false);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["linkIdentity"],
            nlohmann::json::parse(lines[1])["linkIdentity"]);

  // Passes that take 2 s, then 9 s: 4 s and 1 s of sleep.
  CapturedOutput watch;
  std::vector<double> sleeps;
  const double passTimes[] = {2, 9, 2};
  std::size_t pass = 0;
  env.during = [&] { env.clock += passTimes[pass]; };
  ASSERT_TRUE(scanLoop(ScanCommand{"auto", true}, env, watch, [&](double seconds) {
    sleeps.push_back(seconds);
    env.clock += seconds;
    return ++pass < 3;
  }));
  EXPECT_EQ(sleeps, (std::vector<double>{4, 1, 4}));
  EXPECT_EQ(watch.lines().size(), 4u);  // one early snapshot, three passes
}

TEST(Session, WatchSleepAndUUIDs) {
  EXPECT_EQ(watchSleep(2), 4);
  EXPECT_EQ(watchSleep(9), 1);
  EXPECT_EQ(watchSleep(5.5), 1);
  const std::string uuid = randomUUID();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[i], '-');
  for (char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  EXPECT_NE(randomUUID(), uuid);
}

}  // namespace
}  // namespace veltrane
