#include "discovery/net/interfaces.h"
#include "discovery/net/test_interface.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <thread>

#include <gtest/gtest.h>

#include "discovery/net/interfaces_platform.h"

namespace veltrane {
namespace {

RecordAddress v4(const char* text) {
  uint8_t bytes[4];
  inet_pton(AF_INET, text, bytes);
  return {AddressFamily::ipv4, {bytes, bytes + 4}};
}

RecordAddress v6(const char* text) {
  uint8_t bytes[16];
  inet_pton(AF_INET6, text, bytes);
  return {AddressFamily::ipv6, {bytes, bytes + 16}};
}

RecordAddress link(std::vector<uint8_t> bytes) { return {AddressFamily::link, std::move(bytes)}; }

constexpr unsigned kUsable = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

InterfaceAddressRecord record(const char* name, std::optional<RecordAddress> address,
                              std::optional<RecordAddress> netmask = std::nullopt,
                              unsigned flags = kUsable) {
  return {name, flags, std::move(address), std::move(netmask)};
}

const std::map<std::string, std::string> kNames = {
    {"en0", "Ethernet"}, {"en1", "Wi-Fi"},    {"en2", "Ethernet 2"},   {"en10", "Ethernet 10"},
    {"lo0", "Loopback"}, {"utun0", "Tunnel"}, {"bridge7", "Listed Bridge"},
    {"en\xff", "Ethernet 255"},
};

uint32_t fakeIndex(const std::string& name) {
  static const std::map<std::string, uint32_t> indexes = {
      {"lo0", 1}, {"en0", 4},  {"en1", 5},     {"en2", 6},
      {"en10", 7}, {"utun0", 9}, {"bridge0", 11}, {"bridge7", 12},
      {"en\xff", 13},
  };
  const auto found = indexes.find(name);
  return found == indexes.end() ? 0 : found->second;
}

std::vector<LocalInterface> walk(const std::vector<InterfaceAddressRecord>& records) {
  return inventory(records, kNames, fakeIndex);
}

std::vector<std::string> ids(const std::vector<LocalInterface>& interfaces) {
  std::vector<std::string> out;
  for (const LocalInterface& interface : interfaces) out.push_back(interface.id);
  return out;
}

uint32_t value(const char* text) { return *ipv4Value(text); }


TEST(Inventory, BuildsOneInterfaceFromItsRecords) {
  const auto interfaces = walk({
      record("en0", link({0x3c, 0x22, 0xfb, 0x00, 0x11, 0x22})),
      record("en0", v4("192.168.1.20"), v4("255.255.255.0")),
      record("en0", v6("2001:db8:1:2::5"), v6("ffff:ffff:ffff:ffff::")),
  });
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0], exampleInterface());
}

TEST(Inventory, LeavesOutWhatCannotBeScanned) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddressRecord> records;
  } cases[] = {
      {"loopback", {record("lo0", v4("127.0.0.1"), v4("255.0.0.0"), kUsable | IFF_LOOPBACK)}},
      {"point-to-point",
       {record("utun0", v4("10.8.0.1"), v4("255.255.255.255"), kUsable | IFF_POINTOPOINT)}},
      {"down", {record("en0", v4("192.168.1.20"), v4("255.255.255.0"), kUsable & ~IFF_UP)}},
      {"not running",
       {record("en0", v4("192.168.1.20"), v4("255.255.255.0"), kUsable & ~IFF_RUNNING)}},
      {"only a link-layer record", {record("en0", link({0x3c, 0x22, 0xfb, 0, 0x11, 0x22}))}},
      {"only 0.0.0.0", {record("en0", v4("0.0.0.0"), v4("255.0.0.0"))}},
      {"no address at all", {record("en0", std::nullopt)}},
      {"not listed and not a bridge", {record("eth9", v4("192.168.1.20"), v4("255.255.255.0"))}},
      {"no index", {record("bridge3", v4("192.168.1.20"), v4("255.255.255.0"))}},
      {"no netmask", {record("en0", v4("192.168.1.20"))}},
      {"netmask of a link-layer family",
       {record("en0", v4("192.168.1.20"), link({0xff, 0xff, 0xff, 0}))}},
      {"netmask of another family",
       {record("en0", v4("192.168.1.20"), RecordAddress{AddressFamily::other, {}})}},
      {"IPv4 address with an IPv6 netmask",
       {record("en0", v4("192.168.1.20"), v6("ffff:ffff:ffff:ffff::"))}},
      {"address of another family", {record("en0", RecordAddress{AddressFamily::other, {1, 2}})}},
      // Printed as UTF-8, it would be offered under a name that matches nothing.
      {"a name that is not UTF-8", {record("en\xff", v4("192.168.1.20"), v4("255.255.255.0"))}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(walk(c.records).empty()) << c.what;
  }
}

TEST(Inventory, RecordsWithoutNetmaskLeaveTheInterfaceAlone) {
  const auto interfaces = walk({
      record("en0", v4("192.168.1.20"), v4("255.255.255.0")),
      record("en0", v4("192.168.1.21")),
      record("en0", v6("2001:db8::1"), link({0xff})),
  });
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].addresses, std::set<std::string>{"192.168.1.20"});
  EXPECT_EQ(interfaces[0].ipv4.size(), 1u);
  EXPECT_TRUE(interfaces[0].ipv6.empty());
}

TEST(Inventory, BridgesThatAreNotListedAreNamedBridge) {
  const auto interfaces = walk({
      record("bridge0", v4("10.7.0.1"), v4("255.255.255.0")),
      record("bridge7", v4("10.7.1.1"), v4("255.255.255.0")),
  });
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].name, "Bridge");
  EXPECT_EQ(interfaces[0].index, 11u);
  EXPECT_EQ(interfaces[1].name, "Listed Bridge");
}

TEST(Inventory, KeepsSeveralIPv4AddressesInDeliveryOrder) {
  const auto interfaces = walk({
      record("en0", v4("192.168.1.22"), v4("255.255.255.0")),
      record("en0", v4("10.1.0.5"), v4("255.255.0.0")),
      record("en0", v4("192.168.1.20"), v4("255.255.255.0")),
  });
  ASSERT_EQ(interfaces.size(), 1u);
  const std::vector<IPv4Network> expected = {
      {value("192.168.1.22"), value("255.255.255.0")},
      {value("10.1.0.5"), value("255.255.0.0")},
      {value("192.168.1.20"), value("255.255.255.0")},
  };
  EXPECT_EQ(interfaces[0].ipv4, expected);
  EXPECT_EQ(interfaces[0].choice(), (InterfaceChoice{"en0", "Ethernet", "192.168.1.0/24"}));
}

TEST(Inventory, AnIPv6OnlyInterfaceIsOfferedAsIPv6) {
  const auto interfaces = walk({
      record("en1", v6("fe80::1c2a:3bff:fe4d:5e6f"), v6("ffff:ffff:ffff:ffff::")),
      record("en1", v6("2001:DB8:0:0:0:0:0:7"), v6("ffff:ffff:ffff:ffff::")),
  });
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].choice(), (InterfaceChoice{"en1", "Wi-Fi", "IPv6"}));
  // Address texts are written the way numericAddress writes them.
  EXPECT_EQ(interfaces[0].addresses,
            (std::set<std::string>{"2001:db8::7", "fe80::1c2a:3bff:fe4d:5e6f"}));
}

TEST(Inventory, SortsByIdAsText) {
  std::vector<InterfaceAddressRecord> records;
  for (const char* name : {"en2", "en10", "bridge0", "en1", "en0"}) {
    records.push_back(record(name, v4("10.0.0.2"), v4("255.255.255.0")));
  }
  EXPECT_EQ(ids(walk(records)), (std::vector<std::string>{"bridge0", "en0", "en1", "en10", "en2"}));
}

TEST(Inventory, TakesTheHardwareAddressFromTheLinkLayerRecord) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {{0x3c, 0x22, 0xfb, 0x00, 0x11, 0x22}, "3C:22:FB:00:11:22"},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, "02:00:00:00:00:01"},
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, ""},
      {{0, 0, 0, 0, 0, 0}, ""},
      {{0x3c, 0x22, 0xfb, 0x00, 0x11}, ""},
      {{0x3c, 0x22, 0xfb, 0x00, 0x11, 0x22, 0x33, 0x44}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The link-layer record may come after the addresses.
    const auto interfaces = walk({
        record("en0", v4("192.168.1.20"), v4("255.255.255.0")),
        record("en0", link(c.bytes)),
    });
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].hardware, c.expected) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Choice, DescribesTheFirstIPv4Network) {
  EXPECT_EQ(exampleInterface().choice(), (InterfaceChoice{"en0", "Ethernet", "192.168.1.0/24"}));
}

TEST(ScopeFingerprint, NamesTheLinkItsNetworksAndRouters) {
  const LocalInterface en0 = exampleInterface();
  EXPECT_EQ(en0.scopeFingerprint({"192.168.1.1"}),
            "en0|3C:22:FB:00:11:22|192.168.1.0/24|20010db8000100020000000000000000|192.168.1.1");

  LocalInterface twoInOneSubnet = en0;
  twoInOneSubnet.ipv4.push_back({value("192.168.1.21"), value("255.255.255.0")});
  twoInOneSubnet.ipv6.push_back(
      {*ipv6Bytes("2001:db8:1:2::6"), *ipv6Bytes("ffff:ffff:ffff:ffff::")});
  EXPECT_EQ(twoInOneSubnet.scopeFingerprint({"192.168.1.1"}),
            en0.scopeFingerprint({"192.168.1.1"}));

  LocalInterface unsorted = en0;
  unsorted.hardware = "";
  unsorted.ipv4.insert(unsorted.ipv4.begin(), {value("10.2.0.9"), value("255.255.0.0")});
  EXPECT_EQ(unsorted.scopeFingerprint({"fe80::1", "192.168.1.1"}),
            "en0||10.2.0.0/16|192.168.1.0/24|20010db8000100020000000000000000|"
            "192.168.1.1|fe80::1");

  LocalInterface bare;
  bare.id = "en5";
  EXPECT_EQ(bare.scopeFingerprint({}), "en5|");
}

TEST(DirectlyConnected, AnswersForTheLinkOnly) {
  const LocalInterface en0 = exampleInterface();
  struct Case {
    const char* address;
    bool expected;
  } cases[] = {
      {"192.168.1.7", true},       {"192.168.1.0", false},     {"192.168.1.255", false},
      {"10.0.0.7", false},         {"fe80::1234", true},       {"2001:db8:1:2::99", true},
      {"2001:db8:9::1", false},    {"ff02::1", false},         {"::", false},
      {"fe80::1234%en0", false},   {"febf::1", true},          {"fec0::1", false},
      {"printer.local", false},    {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(en0.directlyConnected(c.address), c.expected) << c.address;
  }

  LocalInterface ipv4Only = en0;
  ipv4Only.ipv6.clear();
  EXPECT_FALSE(ipv4Only.directlyConnected("fe80::1234"));

  LocalInterface pair = en0;
  pair.ipv4 = {{value("10.0.0.0"), value("255.255.255.254")}};
  EXPECT_TRUE(pair.directlyConnected("10.0.0.1"));
  EXPECT_TRUE(pair.directlyConnected("10.0.0.0"));
}

TEST(PrimaryInterfaces, TakesThePrimaryInterfaceAndRouterOfEachFamily) {
  using States = std::map<std::string, GlobalState>;
  struct Case {
    const char* what;
    States states;
    std::vector<std::string> ids;
    std::map<std::string, std::set<std::string>> gateways;
  } cases[] = {
      {"one interface for both families",
       {{"IPv4", {"en0", "192.168.1.1"}}, {"IPv6", {"en0", "fe80::1"}}},
       {"en0", "en0"},
       {{"en0", {"192.168.1.1", "fe80::1"}}}},
      {"a router scoped to another interface is dropped",
       {{"IPv4", {"en0", "192.168.1.1"}}, {"IPv6", {"en0", "fe80::1%en1"}}},
       {"en0", "en0"},
       {{"en0", {"192.168.1.1"}}}},
      {"a router scoped to its own interface is kept, without the scope",
       {{"IPv6", {"en1", "FE80::1%en1"}}},
       {"en1"},
       {{"en1", {"fe80::1"}}}},
      {"IPv4 first, whatever the order of asking",
       {{"IPv6", {"en1", std::nullopt}}, {"IPv4", {"en0", "10.0.0.1"}}},
       {"en0", "en1"},
       {{"en0", {"10.0.0.1"}}}},
      {"no primary interface means no router either",
       {{"IPv4", {std::nullopt, "192.168.1.1"}}},
       {},
       {}},
      {"a router that is no address",
       {{"IPv4", {"en0", "router.local"}}},
       {"en0"},
       {}},
      {"nothing known", {}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const auto primary = primaryInterfaces([&](std::string_view family) {
      asked.emplace_back(family);
      const auto found = c.states.find(std::string(family));
      return found == c.states.end() ? std::nullopt : std::optional<GlobalState>(found->second);
    });
    EXPECT_EQ(primary.ids, c.ids) << c.what;
    EXPECT_EQ(primary.gateways, c.gateways) << c.what;
    EXPECT_EQ(asked, (std::vector<std::string>{"IPv4", "IPv6"})) << c.what;
  }
}

TEST(MachineModel, IsCleanedLikeDisplayText) {
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"MacBookPro18,3", "MacBookPro18,3"},
      {std::string("Mac14,2\0garbage", 15), "Mac14,2"},
      {"  Standard PC (Q35 + ICH9, 2009)\n", "Standard PC (Q35 + ICH9, 2009)"},
      {"Raspberry Pi 4\tModel B", "Raspberry Pi 4Model B"},
      {"Model \xff X", "Model \xEF\xBF\xBD X"},
      {std::string(200, 'M'), std::string(140, 'M')},
      {"", ""},
      {std::string("\0Hidden", 7), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanedModel(c.bytes), c.expected) << c.bytes;
  }
}

TEST(MachineModel, IsTheSameValueForConcurrentFirstUse) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &localMacModel(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string* model : seen) EXPECT_EQ(model, seen.front());
  EXPECT_EQ(*seen.front(), cleanedModel(machineModel()));
}

}  // namespace
}  // namespace veltrane
