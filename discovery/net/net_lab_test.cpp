// The inventory, the primary interfaces and the neighbour tables read from a
// real kernel, in private namespaces that hold nothing but what each test
// builds. Building them sends nothing off the namespace; the readers send nothing.
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/net/interfaces.h"
#include "discovery/net/lab_namespace.h"
#include "discovery/net/neighbors.h"
#include "discovery/net/netlink_linux.h"

namespace veltrane {
namespace {

using nlohmann::json;
using lab::ip;
using lab::LabRun;

#define EXPECT_LAB_RAN(run)                                              \
  if ((run).outcome == LabRun::Outcome::skipped) GTEST_SKIP() << (run).text; \
  ASSERT_EQ((run).outcome, LabRun::Outcome::ran) << (run).text

json described(const LocalInterface& interface) {
  json ipv4 = json::array();
  for (const IPv4Network& network : interface.ipv4) {
    ipv4.push_back(ipv4String(network.address) + "/" + std::to_string(network.prefixLength()));
  }
  return {
      {"name", interface.name},
      {"indexIsTheKernels", interface.index == if_nametoindex(interface.id.c_str())},
      {"addresses", interface.addresses},
      {"hardware", interface.hardware},
      {"ipv4", ipv4},
      {"ipv6", interface.ipv6.size()},
      {"network", interface.choice().network},
  };
}

json described(const std::vector<Neighbor>& found) {
  json out = json::array();
  for (const Neighbor& neighbor : found) out.push_back({neighbor.source, neighbor.ip, neighbor.hardware});
  return out;
}

const LocalInterface* find(const std::vector<LocalInterface>& interfaces, std::string_view id) {
  for (const LocalInterface& interface : interfaces) {
    if (interface.id == id) return &interface;
  }
  return nullptr;
}

void up(std::initializer_list<const char*> names) {
  for (const char* name : names) ip(std::string("link set ") + name + " up");
}

TEST(LabInventory, ListsExactlyTheScannableInterfaces) {
  const LabRun run = lab::inPrivateNamespace([] {
    ip("link add en0 address 3c:22:fb:00:11:22 type veth peer name en0p");
    ip("addr add 192.168.1.20/24 dev en0");
    ip("addr add 192.168.1.21/24 dev en0 label en0:1");
    ip("addr add 192.168.1.22/24 dev en0");
    ip("addr add 2001:db8:1:2::5/64 dev en0");
    ip("link add br0 type bridge forward_delay 0");
    ip("link add brp type veth peer name brq");
    ip("link set brp master br0");
    ip("addr add 10.7.0.1/24 dev br0");
    ip("link add en6 type veth peer name en6p");
    ip("addr add 2001:db8:6::1/64 dev en6");
    ip("link add en10 type veth peer name en10p");
    ip("addr add 10.10.0.1/24 dev en10");
    ip("link add en2 type veth peer name en2p");
    ip("addr add 10.2.0.1/24 dev en2");
    // Administratively down, and up without a carrier.
    ip("link add dn0 type veth peer name dn0p");
    ip("addr add 10.3.0.1/24 dev dn0");
    ip("link add nc0 type veth peer name nc0p");
    ip("addr add 10.4.0.1/24 dev nc0");
    const lab::AttachedTun tun("tun0", lab::AttachedTun::Mode::tun);
    ip("addr add 10.8.0.1 peer 10.8.0.2 dev tun0");
    const lab::AttachedTun tap("tap0", lab::AttachedTun::Mode::tap);
    ip("addr add 10.5.0.1/24 dev tap0");
    up({"lo", "en0", "en0p", "br0", "brp", "brq", "en6", "en6p", "en10", "en10p", "en2", "en2p",
        "dn0p", "nc0", "tun0", "tap0"});
    lab::waitUntilRunning({"lo", "en0", "br0", "en6", "en10", "en2", "tun0", "tap0"});

    const auto interfaces = localInterfaces();
    json result = {{"ids", json::array()}};
    for (const LocalInterface& interface : interfaces) {
      result["ids"].push_back(interface.id);
      result[interface.id] = described(interface);
    }
    if (const LocalInterface* en0 = find(interfaces, "en0")) {
      result["fingerprint"] = en0->scopeFingerprint({"192.168.1.1"});
    }
    return result.dump();
  });
  EXPECT_LAB_RAN(run);
  const json result = json::parse(run.text);

  EXPECT_EQ(result["ids"], json({"br0", "en0", "en10", "en2", "en6", "tap0"}));
  EXPECT_EQ(result["en0"], json({
                               {"name", "Virtual Ethernet"},
                               {"indexIsTheKernels", true},
                               {"addresses",
                                {"192.168.1.20", "192.168.1.21", "192.168.1.22", "2001:db8:1:2::5"}},
                               {"hardware", "3C:22:FB:00:11:22"},
                               {"ipv4", {"192.168.1.20/24", "192.168.1.21/24", "192.168.1.22/24"}},
                               {"ipv6", 1},
                               {"network", "192.168.1.0/24"},
                           }));
  EXPECT_EQ(result["fingerprint"],
            "en0|3C:22:FB:00:11:22|192.168.1.0/24|20010db8000100020000000000000000|192.168.1.1");
  EXPECT_EQ(result["br0"]["name"], "Bridge");
  EXPECT_EQ(result["br0"]["network"], "10.7.0.0/24");
  EXPECT_EQ(result["tap0"]["name"], "Tap");
  EXPECT_EQ(result["en6"]["network"], "IPv6");
  EXPECT_EQ(result["en6"]["ipv4"], json::array());
  for (const auto& id : result["ids"]) {
    EXPECT_EQ(result[id.get<std::string>()]["indexIsTheKernels"], true) << id;
  }
}

TEST(LabPrimaryInterfaces, FollowTheMainTablesLowestMetricDefaultRoutes) {
  struct Case {
    const char* what;
    std::vector<const char*> routes;
    json expected;
    // An interface whose carrier the case takes away: the kernel flags its
    // hops when it gets round to the change, so the test waits for that.
    const char* carrierLost = nullptr;
    // The kernel sends routes through nexthop objects without their hops.
    bool nexthopCompatOff = false;
  } cases[] = {
      {"two default routes per family with different metrics",
       {"route add default via 192.168.1.1 dev en0 metric 200",
        "route add default via 10.9.0.1 dev en1 metric 100",
        "route add default via 10.9.0.9 dev en1 metric 1 table 100",
        "-6 route add default via 2001:db8:1:2::1 dev en0 metric 2048",
        "-6 route add default via fe80::1 dev en0 metric 1024"},
       {{"ids", {"en1", "en0"}}, {"gateways", {{"en0", {"fe80::1"}}, {"en1", {"10.9.0.1"}}}}}},
      {"a route without gateway, and an unreachable default in front",
       {"route add default dev en0", "-6 route add default via fe80::1 dev en1 metric 1024",
        "-6 route add unreachable default metric 10"},
       {{"ids", {"en0"}}, {"gateways", json::object()}}},
      {"a multipath default route counts with its first hop",
       {"route add default metric 5 nexthop via 10.9.0.1 dev en1 nexthop via 192.168.1.1 dev en0"},
       {{"ids", {"en1"}}, {"gateways", {{"en1", {"10.9.0.1"}}}}}},
      {"a source-specific default serves only its own sources",
       {"-6 route add default from 2001:db8:9::/64 via fe80::9 dev en1 metric 1",
        "-6 route add default via fe80::1 dev en0 metric 1024"},
       {{"ids", {"en0"}}, {"gateways", {{"en0", {"fe80::1"}}}}}},
      {"a multipath default skips a hop whose interface is down",
       {"route add default metric 5 nexthop via 10.9.0.1 dev en1 nexthop via 192.168.1.1 dev en0",
        "link set en1 down"},
       {{"ids", {"en0"}}, {"gateways", {{"en0", {"192.168.1.1"}}}}}},
      {"a multipath default skips a hop whose link is down",
       {"route add default metric 5 nexthop via 10.9.0.1 dev en1 nexthop via 192.168.1.1 dev en0",
        "link set en1p down"},
       {{"ids", {"en0"}}, {"gateways", {{"en0", {"192.168.1.1"}}}}},
       "en1"},
      {"default routes through nexthop objects, which the routes alone do not name",
       {"nexthop add id 3 via 10.9.0.1 dev en1", "-6 nexthop add id 4 via fe80::1 dev en0",
        "route add default nhid 3", "-6 route add default nhid 4"},
       {{"ids", {"en1", "en0"}}, {"gateways", {{"en0", {"fe80::1"}}, {"en1", {"10.9.0.1"}}}}},
       nullptr, true},
      {"no default route", {}, {{"ids", json::array()}, {"gateways", json::object()}}},
  };
  for (const Case& c : cases) {
    const LabRun run = lab::inPrivateNamespace([&] {
      ip("link add en0 type veth peer name en0p");
      ip("link add en1 type veth peer name en1p");
      ip("addr add 192.168.1.20/24 dev en0");
      ip("addr add 2001:db8:1:2::5/64 dev en0");
      ip("addr add 10.9.0.2/24 dev en1");
      up({"en0", "en0p", "en1", "en1p"});
      if (c.nexthopCompatOff) std::ofstream("/proc/sys/net/ipv4/nexthop_compat_mode") << "0";
      for (const char* route : c.routes) ip(route);
      if (c.carrierLost != nullptr) lab::waitForCarrierLoss(c.carrierLost);
      const PrimaryInterfaces primary = primaryInterfaces();
      return json{{"ids", primary.ids}, {"gateways", primary.gateways}}.dump();
    });
    EXPECT_LAB_RAN(run);
    EXPECT_EQ(json::parse(run.text), c.expected) << c.what;
  }
}

std::string transmitted(const std::string& id) {
  std::ifstream file("/sys/class/net/" + id + "/statistics/tx_packets");
  std::string count;
  file >> count;
  return count;
}

json described(const std::vector<Neighbor>& found, bool confirmed) {
  std::vector<Neighbor> some;
  for (const Neighbor& neighbor : found) {
    if (neighbor.confirmed == confirmed) some.push_back(neighbor);
  }
  return described(some);
}

// A new entry counts as confirmed twice the interface's base reachable time
// ago: the knob gives entries set by hand a real "confirmed" age, young or old.
void setBaseReachableTime(const char* id, int milliseconds) {
  for (const char* family : {"ipv4", "ipv6"}) {
    std::ofstream(std::string("/proc/sys/net/") + family + "/neigh/" + id + "/base_reachable_time_ms")
        << milliseconds;
  }
}

TEST(LabNeighbors, ReadTheKernelsTablesOfOneInterface) {
  const LabRun run = lab::inPrivateNamespace([] {
    ip("link add en0 type veth peer name en0p");
    ip("link add en1 type veth peer name en1p");
    ip("addr add 192.168.1.20/24 dev en0");
    ip("addr add 2001:db8:1:2::5/64 dev en0");
    ip("addr add 192.168.1.30/24 dev en1");
    up({"en0", "en0p", "en1", "en1p"});
    lab::waitUntilRunning({"en0", "en1"});
    // Stale entries whose devices confirmed them 20 s ago.
    setBaseReachableTime("en0", 10000);
    for (const char* entry : {
             "192.168.1.1 lladdr 3c:22:fb:0:11:22 dev en0 nud permanent",
             "192.168.1.7 lladdr 00:11:22:33:44:55 dev en0 nud stale",
             "192.168.1.5 dev en0 nud incomplete",
             "10.0.0.9 lladdr 00:11:22:33:44:56 dev en0 nud permanent",
             "192.168.1.255 lladdr ff:ff:ff:ff:ff:ff dev en0 nud permanent",
             "192.168.1.77 lladdr 01:00:5e:00:00:fb dev en0 nud permanent",
             "192.168.1.78 lladdr 00:00:00:00:00:00 dev en0 nud permanent",
             "fe80::1c2a:3bff:fe4d:5e6f lladdr 1e:2a:3b:4d:5e:6f dev en0 nud stale",
             "2001:db8:1:2::99 lladdr 02:00:00:00:00:01 dev en0 nud permanent",
             "2001:db8:9::1 lladdr 02:00:00:00:00:02 dev en0 nud permanent",
             "fe80::9 dev en0 nud incomplete",
             "192.168.1.8 lladdr 00:11:22:33:44:57 dev en1 nud permanent",
             "fe80::5 lladdr 00:11:22:33:44:58 dev en1 nud permanent",
         }) {
      ip(std::string("neigh add ") + entry);
    }
    // And two whose devices confirmed them 90 s ago: still held, no evidence.
    setBaseReachableTime("en0", 45000);
    ip("neigh add 192.168.1.9 lladdr 00:11:22:33:44:59 dev en0 nud stale");
    ip("neigh add fe80::99 lladdr 00:11:22:33:44:5a dev en0 nud stale");
    const auto interfaces = localInterfaces();
    const LocalInterface* en0 = find(interfaces, "en0");
    const LocalInterface* en1 = find(interfaces, "en1");
    if (en0 == nullptr || en1 == nullptr) throw lab::LabFailure("en0 or en1 is not in the inventory");
    const std::string before = transmitted("en0");
    json result = {{"en0", described(neighbors(*en0))},
                   {"en1", described(neighbors(*en1))},
                   {"held", described(neighborTable(*en0), false)},
                   {"confirmed", described(neighborTable(*en0), true)}};
    result["sentNothing"] = transmitted("en0") == before;
    return result.dump();
  });
  EXPECT_LAB_RAN(run);
  const json result = json::parse(run.text);

  // IPv4 entries first, then IPv6 ones, each group in the kernel's own order.
  const json& en0 = result["en0"];
  const auto firstIPv6 = std::find_if(en0.begin(), en0.end(), [](const json& neighbor) {
    return neighbor[0] == "IPv6 neighbor cache";
  });
  json arp(en0.begin(), firstIPv6);
  json ndp(firstIPv6, en0.end());
  std::sort(arp.begin(), arp.end());
  std::sort(ndp.begin(), ndp.end());
  EXPECT_EQ(arp, json({{"ARP cache", "192.168.1.1", "3C:22:FB:00:11:22"},
                       {"ARP cache", "192.168.1.7", "00:11:22:33:44:55"}}));
  EXPECT_EQ(ndp, json({{"IPv6 neighbor cache", "2001:db8:1:2::99", "02:00:00:00:00:01"},
                       {"IPv6 neighbor cache", "fe80::1c2a:3bff:fe4d:5e6f", "1E:2A:3B:4D:5E:6F"}}));
  EXPECT_EQ(result["confirmed"], en0);
  EXPECT_EQ(result["held"], json({{"ARP cache", "192.168.1.9", "00:11:22:33:44:59"},
                                  {"IPv6 neighbor cache", "fe80::99", "00:11:22:33:44:5A"}}));
  // en1 has the same subnet but no IPv6 network.
  EXPECT_EQ(result["en1"], json({{"ARP cache", "192.168.1.8", "00:11:22:33:44:57"}}));
  EXPECT_EQ(result["sentNothing"], true);
}

TEST(LabNeighbors, AnInterfaceThatIsGoneHasNoNeighbors) {
  const LabRun run = lab::inPrivateNamespace([] {
    ip("link add en0 type veth peer name en0p");
    ip("addr add 192.168.1.20/24 dev en0");
    up({"en0", "en0p"});
    lab::waitUntilRunning({"en0"});
    ip("neigh add 192.168.1.1 lladdr 3c:22:fb:0:11:22 dev en0 nud permanent");
    const auto interfaces = localInterfaces();
    const LocalInterface* en0 = find(interfaces, "en0");
    if (en0 == nullptr) throw lab::LabFailure("en0 is not in the inventory");
    const LocalInterface before = *en0;
    const std::size_t found = neighbors(before).size();
    // A new device may take the old one's index; its entries are not en0's.
    ip("link del en0");
    ip("link add en9 index " + std::to_string(before.index) + " type veth peer name en9p");
    ip("addr add 192.168.1.21/24 dev en9");
    up({"en9", "en9p"});
    ip("neigh add 192.168.1.1 lladdr 3c:22:fb:0:11:22 dev en9 nud permanent");
    return json{{"before", found}, {"after", neighbors(before).size()}}.dump();
  });
  EXPECT_LAB_RAN(run);
  EXPECT_EQ(json::parse(run.text), json({{"before", 1}, {"after", 0}}));
}

TEST(LabInfo, PrintsTheInterfacesOfTheNamespaceItRunsIn) {
  const LabRun run = lab::inPrivateNamespace([] {
    ip("link add en0 type veth peer name en0p");
    ip("addr add 192.168.1.20/24 dev en0");
    ip("link add en6 type veth peer name en6p");
    ip("addr add 2001:db8:6::1/64 dev en6");
    const lab::AttachedTun tun("tun0", lab::AttachedTun::Mode::tun);
    ip("addr add 10.8.0.1 peer 10.8.0.2 dev tun0");
    // A name the kernel takes that is not UTF-8.
    ip("link add en\xff type veth peer name enxp");
    ip("addr add 10.9.0.1/24 dev en\xff");
    up({"en0", "en0p", "en6", "en6p", "tun0", "en\xff", "enxp"});
    lab::waitUntilRunning({"en0", "en6", "tun0", "en\xff"});
    return lab::run({VELTRANE_TOOL, "info"});
  });
  EXPECT_LAB_RAN(run);
  const json document = json::parse(run.text);
  EXPECT_EQ(document["interfaces"], json::parse(R"([
      {"id": "en0", "name": "Virtual Ethernet", "network": "192.168.1.0/24"},
      {"id": "en6", "name": "Virtual Ethernet", "network": "IPv6"}])"));
  EXPECT_TRUE(document["vendorInfo"].contains("count"));
  // No default route: no primary interface, and "auto" takes the first with IPv4.
  EXPECT_EQ(document["primary"], json::array());
  EXPECT_EQ(document["gateways"], json::object());
  EXPECT_EQ(document["auto"], "en0");
}

TEST(LabInventory, PortsOfABridgeAreNotOffered) {
  const LabRun run = lab::inPrivateNamespace([] {
    ip("link add br-lan type bridge forward_delay 0");
    ip("addr add 10.7.0.1/24 dev br-lan");
    // Ports as a container host has them: addressed or not, they receive
    // nothing of their own.
    for (const char* port : {"veth1a2b3c", "veth4d5e6f"}) {
      ip(std::string("link add ") + port + " type veth peer name " + port + "p");
      ip(std::string("link set ") + port + " master br-lan");
      ip(std::string("addr add fe80::1/64 dev ") + port);
      ip(std::string("addr add 10.8.0.1/24 dev ") + port);
      up({port, (std::string(port) + "p").c_str()});
    }
    up({"br-lan"});
    lab::waitUntilRunning({"br-lan", "veth1a2b3c", "veth4d5e6f"});
    json ids = json::array();
    for (const LocalInterface& interface : localInterfaces()) ids.push_back(interface.id);
    return ids.dump();
  });
  EXPECT_LAB_RAN(run);
  EXPECT_EQ(json::parse(run.text), json({"br-lan"}));
}

TEST(LabInventory, ALinkDumpInterruptedByLinkChangesStillListsEveryLink) {
  constexpr int kPairs = 40;
  constexpr int kReads = 200;
  const LabRun run = lab::inPrivateNamespace([] {
    std::set<std::string> stable;
    for (int i = 0; i < kPairs; ++i) {
      const std::string name = "en" + std::to_string(i);
      ip("link add " + name + " type veth peer name " + name + "p");
      stable.insert(name);
      stable.insert(name + "p");
    }
    // Another link comes and goes all the while.
    const pid_t churn = fork();
    if (churn == 0) {
      execl("/bin/sh", "sh", "-c",
            "while :; do ip link add churn0 type veth peer name churn1; ip link del churn0; done",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int incomplete = 0;
    for (int i = 0; i < kReads; ++i) {
      const auto links = linkRecords();
      std::set<std::string> names;
      if (links) {
        for (const LinkRecord& link : *links) names.insert(link.name);
      }
      if (!std::includes(names.begin(), names.end(), stable.begin(), stable.end())) ++incomplete;
    }
    kill(churn, SIGKILL);
    waitpid(churn, nullptr, 0);
    return json{{"incomplete", incomplete}}.dump();
  });
  EXPECT_LAB_RAN(run);
  EXPECT_EQ(json::parse(run.text), json({{"incomplete", 0}}));
}

TEST(LabScan, AcceptsLinuxInterfaceNames) {
  for (const char* name : {"br-lan", "WAN", "eth0.100"}) {
    const LabRun run = lab::inPrivateNamespace([&] {
      const std::string id = name;
      ip("link add " + id + " type veth peer name peer0");
      ip("addr add 10.7.0.1/29 dev " + id);
      up({name, "peer0"});
      lab::waitUntilRunning({name});
      return lab::run({VELTRANE_TOOL, "scan", id});
    });
    EXPECT_LAB_RAN(run);
    std::vector<json> documents;
    std::istringstream lines(run.text);
    for (std::string line; std::getline(lines, line);) documents.push_back(json::parse(line));
    ASSERT_EQ(documents.size(), 2u) << run.text;
    EXPECT_EQ(documents[1]["interface"], name);
    EXPECT_EQ(documents[1]["network"], "10.7.0.0/29");
  }
}

/// A copy of the tool, with the shipped registry beside it, that nobody may run.
class ToolForNobody {
 public:
  ToolForNobody() {
    char name[] = "/tmp/veltrane-nobody-XXXXXX";
    if (mkdtemp(name) == nullptr) throw lab::LabFailure("no folder for the tool's copy");
    dir_ = name;
    namespace fs = std::filesystem;
    const fs::path tool(VELTRANE_TOOL);
    fs::create_directories(dir_ / "bin");
    fs::copy_file(tool, dir_ / "bin" / tool.filename());
    fs::copy_file(tool.parent_path().parent_path() / "VeltraneMACVendors.txt", dir_ / "VeltraneMACVendors.txt");
    for (const fs::path& path : {dir_, dir_ / "bin"}) {
      fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(dir_ / "VeltraneMACVendors.txt", fs::perms::others_read, fs::perm_options::add);
    path_ = (dir_ / "bin" / tool.filename()).string();
  }
  ~ToolForNobody() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// Entries of devices that left a minute and a half ago, still in the table as
// STALE. The probing scan sends to them (echo requests, or datagrams to the
// discard port where no ICMP socket is allowed), which moves them to DELAY and
// renews their "updated" age; nobody answers, so neither document lists them.
TEST(LabScan, EntriesOfDevicesThatLeftAreNotListedAfterAProbingScan) {
  const ToolForNobody tool;
  for (const char* pingGroups : {"0 2147483647", "1 0"}) {
    SCOPED_TRACE(pingGroups);
    const LabRun run = lab::inPrivateNamespace([&] {
      std::ofstream("/proc/sys/net/ipv4/ping_group_range") << pingGroups;
      ip("link add en0 type veth peer name en0p");
      ip("addr add 10.7.0.1/24 dev en0");
      ip("addr add 2001:db8:7::1/64 dev en0 nodad");
      up({"en0", "en0p"});
      lab::waitUntilRunning({"en0"});
      // Made now, last confirmed 90 s ago: twice the base reachable time.
      setBaseReachableTime("en0", 45000);
      ip("neigh add 10.7.0.5 lladdr 00:11:22:33:44:05 dev en0 nud stale");
      ip("neigh add 10.7.0.6 lladdr 00:11:22:33:44:06 dev en0 nud stale");
      ip("neigh add 2001:db8:7::5 lladdr 00:11:22:33:44:05 dev en0 nud stale");
      const std::string output = lab::run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups", "--", tool.path(), "scan", "en0"});
      json result = {{"documents", json::array()}};
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("{")) result["documents"].push_back(json::parse(line));
      }
      // The kernel still holds them, their "updated" age renewed by the scan.
      result["held"] = described(neighborTable(*find(localInterfaces(), "en0")), false);
      return result.dump();
    });
    EXPECT_LAB_RAN(run);
    const json result = json::parse(run.text);
    ASSERT_EQ(result["documents"].size(), 2u) << run.text;
    for (const json& document : result["documents"]) {
      ASSERT_EQ(document["devices"].size(), 1u) << document.dump();  // this machine alone
      EXPECT_EQ(document["devices"][0]["status"], "This Mac");
    }
    EXPECT_EQ(result["held"].size(), 3u) << result["held"].dump();
  }
}

}  // namespace
}  // namespace veltrane
