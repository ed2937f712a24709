#include "discovery/net/neighbors.h"

#include <gtest/gtest.h>

#include "discovery/net/neighbors_platform.h"
#include "discovery/net/test_interface.h"

namespace veltrane {
namespace {


LocalInterface en0() { return exampleInterface(); }

Neighbor arp(const char* ip, const char* hardware) { return {ip, hardware, "ARP cache"}; }
Neighbor ndp(const char* ip, const char* hardware) { return {ip, hardware, "IPv6 neighbor cache"}; }

std::vector<Neighbor> fromArp(std::string_view output, const LocalInterface& on = en0()) {
  return neighbors(NeighborTables{arpTableEntries(output, on.id), {}}, on);
}

std::vector<Neighbor> fromNdp(std::string_view output, const LocalInterface& on = en0()) {
  return neighbors(NeighborTables{{}, ndpTableEntries(output, on.id)}, on);
}

TEST(ArpTable, ReadsOnlyWellFormedEntriesOfTheLink) {
  struct Case {
    const char* line;
    std::vector<Neighbor> expected;
  } cases[] = {
      {"? (192.168.1.1) at 3c:22:fb:0:11:22 on en0 ifscope [ethernet]",
       {arp("192.168.1.1", "3C:22:FB:00:11:22")}},
      {"router.lan (192.168.1.2) at 0:1b:63:a:bb:cc on en0 [ethernet]",
       {arp("192.168.1.2", "00:1B:63:0A:BB:CC")}},
      // The enclosing characters are not examined.
      {"? [192.168.1.3] at 00:11:22:33:44:55 on en0", {arp("192.168.1.3", "00:11:22:33:44:55")}},
      {"? (192.168.1.5) at (incomplete) on en0 ifscope [ethernet]", {}},
      {"? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]", {}},
      {"? (192.168.1.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]", {}},
      {"? (192.168.1.6) at 3c:22:fb:0:11:23 on en1 ifscope [ethernet]", {}},
      {"? (10.0.0.9) at 0:11:22:33:44:55 on en0 ifscope [ethernet]", {}},
      {"? (192.168.1.0) at 0:11:22:33:44:55 on en0 ifscope [ethernet]", {}},
      {"? (192.168.1.7) at 0:11:22:33:44:55 on", {}},
      {"? (192.168.1.7) is 0:11:22:33:44:55 on en0", {}},
      {"? (192.168.1.7) at 0:11:22:33:44:55 via en0", {}},
      {"? (192.168.1.7) at 0:11:22:33:44:55 on en01", {}},
      {"? 192.168.1.7 at 0:11:22:33:44:55 on en0", {}},
      {"? () at 0:11:22:33:44:55 on en0", {}},
      {"? (192.168.1.7%en0) at 0:11:22:33:44:55 on en0", {arp("192.168.1.7", "00:11:22:33:44:55")}},
      {"? (192.168.1.7%en1) at 0:11:22:33:44:55 on en0", {}},
      // Any Unicode white space separates tokens.
      {"?\xC2\xA0(192.168.1.8)\tat  0:11:22:33:44:56\xE2\x80\x83on en0",
       {arp("192.168.1.8", "00:11:22:33:44:56")}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fromArp(c.line), c.expected) << c.line;
  }
}

TEST(ArpTable, KeepsOutputOrderAcrossEveryKindOfLineBreak) {
  const std::string output =
      "? (192.168.1.9) at 0:0:0:0:0:9 on en0\r\n"
      "? (192.168.1.3) at 0:0:0:0:0:3 on en0\r"
      "? (192.168.1.3) at 0:0:0:0:0:3 on en0\x0b"
      "? (192.168.1.4) at 0:0:0:0:0:4 on en0\xE2\x80\xA8"
      "? (192.168.1.5) at 0:0:0:0:0:5 on en0\xC2\x85"
      "\n\n? (192.168.1.6) at 0:0:0:0:0:6 on en0";
  EXPECT_EQ(fromArp(output), (std::vector<Neighbor>{
                                 arp("192.168.1.9", "00:00:00:00:00:09"),
                                 arp("192.168.1.3", "00:00:00:00:00:03"),
                                 arp("192.168.1.3", "00:00:00:00:00:03"),
                                 arp("192.168.1.4", "00:00:00:00:00:04"),
                                 arp("192.168.1.5", "00:00:00:00:00:05"),
                                 arp("192.168.1.6", "00:00:00:00:00:06"),
                             }));
}

TEST(NdpTable, ReadsOnlyEntriesOfTheLink) {
  struct Case {
    const char* line;
    std::vector<Neighbor> expected;
  } cases[] = {
      {"fe80::1c2a:3bff:fe4d:5e6f%en0 1e:2a:3b:4d:5e:6f en0 23h59m58s S R",
       {ndp("fe80::1c2a:3bff:fe4d:5e6f", "1E:2A:3B:4D:5E:6F")}},
      {"Neighbor                        Linklayer Address  Netif Expire    St Flgs Prbs", {}},
      {"fe80::1%en1 1e:2a:3b:4d:5e:6f en1 permanent R", {}},
      {"fe80::1%en1 1e:2a:3b:4d:5e:6f en0 permanent R", {}},
      {"fe80::1%en0 1e:2a:3b:4d:5e:6f en0 permanent R", {ndp("fe80::1", "1E:2A:3B:4D:5E:6F")}},
      {"2001:db8:1:2::99 0:11:22:33:44:55 en0 expired S", {ndp("2001:db8:1:2::99", "00:11:22:33:44:55")}},
      {"2001:DB8:1:2:0:0:0:98 0:11:22:33:44:55 en0 expired S",
       {ndp("2001:db8:1:2::98", "00:11:22:33:44:55")}},
      {"2001:db8:9::1 0:11:22:33:44:55 en0 expired S", {}},
      {"2001:db8:1:2::99 0:11:22:33:44:55 en1 expired S", {}},
      {"ff02::fb%en0 33:33:0:0:0:fb en0 permanent R", {}},
      {"fe80::2%en0 (incomplete) en0 expired N", {}},
      {"fe80::3%en0 0:11:22:33:44:55 en0", {}},
      {"192.168.1.7 0:11:22:33:44:55 en0 permanent", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fromNdp(c.line), c.expected) << c.line;
  }
}

TEST(NdpTable, LinkLocalNeedsAnIPv6Network) {
  LocalInterface ipv4Only = en0();
  ipv4Only.ipv6.clear();
  EXPECT_TRUE(fromNdp("fe80::1%en0 1e:2a:3b:4d:5e:6f en0 permanent R", ipv4Only).empty());
}

TEST(Neighbors, ArpEntriesComeFirstAndNothingIsMerged) {
  const NeighborTables tables{
      {{"192.168.1.7", "0:11:22:33:44:55"}, {"192.168.1.8", "0:11:22:33:44:55"}},
      {{"fe80::1", "0:11:22:33:44:55"}, {"fe80::1", "0:11:22:33:44:55"}},
  };
  EXPECT_EQ(neighbors(tables, en0()), (std::vector<Neighbor>{
                                          arp("192.168.1.7", "00:11:22:33:44:55"),
                                          arp("192.168.1.8", "00:11:22:33:44:55"),
                                          ndp("fe80::1", "00:11:22:33:44:55"),
                                          ndp("fe80::1", "00:11:22:33:44:55"),
                                      }));
}

TEST(Neighbors, ChecksTheAddressBeforeTheHardware) {
  struct Case {
    NeighborEntry entry;
    std::optional<Neighbor> expected;
  } cases[] = {
      {{"192.168.1.7", "3c:22:fb:0:11:22"}, arp("192.168.1.7", "3C:22:FB:00:11:22")},
      {{"fe80::1%en0", "3c:22:fb:0:11:22"}, arp("fe80::1", "3C:22:FB:00:11:22")},
      {{"fe80::1%en1", "3c:22:fb:0:11:22"}, std::nullopt},
      {{"10.0.0.9", "3c:22:fb:0:11:22"}, std::nullopt},
      {{"192.168.1.7", "3c:22:fb:0:11"}, std::nullopt},
      {{"192.168.1.7", "00:00:00:00:00:00"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptedNeighbor(c.entry, en0(), "ARP cache"), c.expected) << c.entry.address;
  }
}

TEST(CommandNeighborTables, RunsBothCommandsAndSurvivesAMissingOne) {
  std::vector<std::vector<std::string>> calls;
  const auto tables = commandNeighborTables(
      en0(), [&](const std::string& path, const std::vector<std::string>& arguments) {
        std::vector<std::string> call{path};
        call.insert(call.end(), arguments.begin(), arguments.end());
        calls.push_back(call);
        // An ndp that cannot be started answers empty text.
        return path == "/usr/sbin/arp" ? std::string("? (192.168.1.1) at 3c:22:fb:0:11:22 on en0\n")
                                       : std::string();
      });
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"/usr/sbin/arp", "-an", "-i", "en0"},
                       {"/usr/sbin/ndp", "-an"},
                   }));
  EXPECT_EQ(neighbors(tables, en0()), (std::vector<Neighbor>{arp("192.168.1.1", "3C:22:FB:00:11:22")}));
}

}  // namespace
}  // namespace veltrane
