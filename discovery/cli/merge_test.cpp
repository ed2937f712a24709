#include "discovery/cli/merge.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using Texts = std::vector<std::string>;

LocalInterface en0() {
  LocalInterface link;
  link.id = "en0";
  link.name = "Ethernet";
  link.index = 4;
  link.hardware = "3C:22:FB:00:11:22";
  link.addresses = {"192.168.1.20", "fe80::aa"};
  link.ipv4 = {IPv4Network{*ipv4Value("192.168.1.20"), *ipv4Value("255.255.255.0")}};
  link.ipv6 = {IPv6Network{*ipv6Bytes("fe80::aa"), *ipv6Bytes("ffff:ffff:ffff:ffff::")}};
  return link;
}

Neighbor arp(std::string ip, std::string mac) { return {std::move(ip), std::move(mac), "ARP cache"}; }
Neighbor ndp(std::string ip, std::string mac) {
  return {std::move(ip), std::move(mac), "IPv6 neighbor cache"};
}

Advertisement bonjour(std::string address, std::string name, std::string host, std::string service,
                      std::string kind = "", std::string model = "") {
  return {std::move(address), std::move(name), std::move(host), std::move(model),
          std::move(kind),    std::move(service), "Bonjour", "", ""};
}

/// A session's merge state with a small registry and a fixed link.
struct Tracker {
  LocalInterface link = en0();
  std::set<std::string> gateways;
  TrackedDevices tracked;
  VendorDatabase vendors;

  Tracker() {
    vendors.owners = {{"001B63", "Apple, Inc."}, {"3C22FB", "Apple, Inc."}};
    vendors.info.count = 2;
  }

  DeviceRows pass(double now, const std::vector<Neighbor>& before,
                           const std::vector<Neighbor>& after, const DiscoveryResult& found = {}) {
    return merge(link, gateways, before, after, found, now, tracked, vendors);
  }

  const Device* device(const std::string& key) const {
    auto found = tracked.find(key);
    return found == tracked.end() ? nullptr : found->second.device.get();
  }
};

TEST(DeviceRows, ListAndAddressOrder) {
  const std::string letters = "onmlkjihgfedcbaa";  // fifteen texts, one twice
  std::vector<std::string_view> fifteen;
  for (std::size_t i = 0; i < letters.size(); ++i) fifteen.push_back(std::string_view(letters).substr(i, 1));
  const struct {
    std::vector<std::string_view> values;
    Texts listed;
  } lists[] = {
      {{"", "b", "A", "a"}, {"A", "a", "b"}},
      {fifteen, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      // One name sent decomposed, then composed: compared composed, printed as first sent.
      {{"Cafg", "Cafe\u0301", "Caf\u00E9"}, {"Cafg", "Cafe\u0301"}},
  };
  for (const auto& row : lists) EXPECT_EQ(list(row.values), row.listed) << row.listed.back();

  Texts addresses{"fe80::1", "10.0.0.20", "2001:db8::5", "10.0.0.3"};
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const std::string& a, const std::string& b) { return addressOrder(a, b); });
  EXPECT_EQ(addresses, (Texts{"10.0.0.3", "10.0.0.20", "2001:db8::5", "fe80::1"}));
}

TEST(DeviceRows, PreferredName) {
  const Advertisement workstation = bonjour("192.168.1.5", "living-room-mac", "", "Workstation");
  const Advertisement airplay = bonjour("192.168.1.5", "Living Room", "", "AirPlay");
  const Advertisement sharing = bonjour("192.168.1.5", "", "", "SMB file sharing");
  const AdvertisementRefs ads = {workstation, airplay};
  EXPECT_EQ(preferredName(ads, {}, false, "192.168.1.5"), "Living Room");
  EXPECT_EQ(preferredName({sharing}, {"printer-a.local", "printer-b.local"}, false, "x"),
            "printer-a.local");
  EXPECT_EQ(preferredName({}, {}, false, "Router"), "Router");
  EXPECT_EQ(preferredName(ads, {}, true, "x"), localizedHostName().value_or("This Mac"));
}

TEST(Merge, OwnDeviceAndRouter) {
  Tracker t;
  t.gateways = {"192.168.1.1", "10.9.9.9"};
  // The caches list the machine's own addresses too; they stay its own.
  t.pass(1000, {}, {arp("192.168.1.20", "3C:22:FB:00:11:22"), ndp("fe80::aa", "3C:22:FB:00:11:22")});

  const Device* own = t.device("local:en0");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->addresses, (Texts{"192.168.1.20", "fe80::aa"}));
  EXPECT_EQ(own->status, "This Mac");
  EXPECT_FALSE(own->checkAddress.has_value());
  EXPECT_EQ(own->identity.confidence, "Verified");
  EXPECT_EQ(own->vendor, "Apple, Inc.");
  if (!localMacModel().empty()) {
    EXPECT_NE(std::find(own->models.begin(), own->models.end(), localMacModel()), own->models.end());
  }

  const Device* router = t.device("ip:192.168.1.1");
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(router->name, "Router");
  EXPECT_EQ(router->status, "Configured");
  EXPECT_EQ(router->sources, Texts{"Default route"});
  EXPECT_EQ(router->identity.label, "Router");
  EXPECT_FALSE(router->lastSeen.has_value());
  EXPECT_EQ(t.device("ip:10.9.9.9"), nullptr);  // not on the link
  EXPECT_EQ(t.tracked.size(), 2u);

  // Once the ARP cache knows it, the router is keyed by hardware at once.
  t.pass(1006, {}, {arp("192.168.1.1", "00:1B:63:0A:BB:CC")});
  EXPECT_EQ(t.device("ip:192.168.1.1"), nullptr);
  const Device* known = t.device("mac:00:1B:63:0A:BB:CC");
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->status, "Discovered");
  EXPECT_EQ(known->checkAddress, "192.168.1.1");
  EXPECT_EQ(known->sources, (Texts{"ARP cache", "Default route", "New ARP entry"}));
}

TEST(Merge, NewARPEntryOnlyForChangedPairs) {
  Tracker t;
  const auto same = arp("192.168.1.30", "00:1B:63:00:00:30");
  t.pass(1000, {same}, {same});
  EXPECT_EQ(t.device("mac:00:1B:63:00:00:30")->status, "Cached");
  EXPECT_FALSE(t.device("mac:00:1B:63:00:00:30")->lastSeen.has_value());

  t.pass(1006, {same}, {arp("192.168.1.30", "00:1B:63:00:00:31")});
  EXPECT_EQ(t.device("mac:00:1B:63:00:00:31")->status, "Discovered");
}

TEST(Merge, StatusWordsOverTime) {
  Tracker t;
  const auto entry = arp("192.168.1.30", "00:1B:63:00:00:30");
  DiscoveryResult ping;
  ping.echoReplies = {"192.168.1.30"};
  struct Step {
    double at;
    bool pinged;
    const char* status;
  } steps[] = {
      {1000, true, "Responded"},
      {1010, false, "Recently seen"},
      {1028.9, false, "Recently seen"},
      {1030, false, "Cached"},
  };
  for (const Step& step : steps) {
    t.pass(step.at, {entry}, {entry}, step.pinged ? ping : DiscoveryResult{});
    const Device* device = t.device("mac:00:1B:63:00:00:30");
    EXPECT_EQ(device->status, step.status) << step.at;
    EXPECT_EQ(device->lastSeen, 1000.0) << step.at;
  }
}

TEST(Merge, HostKeysAndTheHostMap) {
  Tracker t;
  DiscoveryResult printer;
  printer.advertisements = {
      bonjour("192.168.1.40", "Office Printer", "Printer.local", "IPP printing", "Printer"),
      bonjour("fe80::40", "Office Printer", "Printer.local", "IPP printing", "Printer"),
  };
  t.pass(1000, {}, {}, printer);
  const Device* byHost = t.device("host:printer.local");
  ASSERT_NE(byHost, nullptr);
  EXPECT_EQ(byHost->addresses, (Texts{"192.168.1.40", "fe80::40"}));
  EXPECT_EQ(byHost->name, "Office Printer");
  EXPECT_EQ(byHost->status, "Advertised");
  EXPECT_FALSE(byHost->checkAddress.has_value());  // no hardware known yet

  // The ARP cache names one address; the other joins through the host name,
  // and the old entry's history carries over.
  t.pass(1006, {}, {arp("192.168.1.40", "00:1B:63:00:00:40")}, printer);
  EXPECT_EQ(t.device("host:printer.local"), nullptr);
  const Device* byMac = t.device("mac:00:1B:63:00:00:40");
  ASSERT_NE(byMac, nullptr);
  EXPECT_EQ(byMac->addresses, (Texts{"192.168.1.40", "fe80::40"}));
  EXPECT_EQ(byMac->checkAddress, "192.168.1.40");
  EXPECT_EQ(byMac->identity.label, "Printer");
}

TEST(Merge, HostNamesCompareComposed) {
  Tracker t;
  DiscoveryResult cafe;
  cafe.advertisements = {
      bonjour("192.168.1.44", "Caf\u00E9", "Caf\u00E9.local", "AirPlay"),
      bonjour("fe80::44", "Cafe\u0301", "Cafe\u0301.local", "AirPlay"),
  };
  t.pass(1000, {}, {}, cafe);
  EXPECT_EQ(t.tracked.size(), 2u);  // with the machine's own row
  const Device* device = t.device("host:caf\u00E9.local");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->addresses, (Texts{"192.168.1.44", "fe80::44"}));
  EXPECT_EQ(device->names.size(), 1u);
  EXPECT_EQ(device->hosts.size(), 1u);
}

// A device whose key changes keeps the history of its earlier "ip:" or
// "host:" entry, which leaves the list in the same merge.
TEST(Merge, EarlierEntriesCarryOver) {
  const auto printerAt = [](std::string address, std::string host) {
    return bonjour(std::move(address), "Office Printer", std::move(host), "IPP printing", "Printer");
  };
  struct Step {
    double at;
    std::vector<Neighbor> before, after;
    AdvertisementSet ads;
  };
  const auto quiet40 = arp("192.168.1.40", "00:1B:63:00:00:40");
  const struct {
    const char* what;
    std::vector<Step> passes;
    std::string key;
    std::string status, name, label;
    std::optional<double> lastSeen;
    Texts gone, kept;
  } cases[] = {
      {"ip: entry turns mac: on a quiet pass",
       {{1000, {}, {}, {printerAt("192.168.1.40", "")}}, {1010, {quiet40}, {quiet40}, {}}},
       "mac:00:1B:63:00:00:40", "Recently seen", "Office Printer", "Printer", 1000.0,
       {"ip:192.168.1.40"}, {}},
      {"host: entry turns mac: on a quiet pass",
       {{1000, {}, {}, {printerAt("192.168.1.40", "Printer.local"), printerAt("fe80::40", "Printer.local")}},
        {1010, {quiet40}, {quiet40}, {}}},
       "mac:00:1B:63:00:00:40", "Recently seen", "Office Printer", "Printer", 1000.0,
       {"host:printer.local"}, {}},
      {"host: entry moves and gains a hardware address in one pass",
       {{1000, {}, {}, {printerAt("192.168.1.40", "Printer.local")}},
        {1006, {}, {arp("192.168.1.41", "00:1B:63:00:00:41")}, {printerAt("192.168.1.41", "Printer.local")}}},
       "mac:00:1B:63:00:00:41", "Advertised", "Office Printer", "Printer", 1006.0,
       {"host:printer.local"}, {}},
      {"an entry that is still a group of the merge is not taken over",
       {{1000, {}, {}, {printerAt("192.168.1.40", "Printer.local"), printerAt("fe80::40", "Printer.local")}},
        {1010, {}, {quiet40}, {printerAt("fe80::40", "Printer.local")}}},
       "mac:00:1B:63:00:00:40", "Discovered", "192.168.1.40", "", 1010.0,
       {}, {"host:printer.local"}},
      // Two "ip:" entries, equally fresh, turn out to be one device: the
      // first of its addresses in address order decides, not the order in
      // which the merge met them.
      {"two equally fresh earlier entries of one device",
       {{1000, {}, {}, {bonjour("192.168.1.5", "Alpha", "", "SMB file sharing"),
                        bonjour("fe80::5", "Beta", "", "IPP printing", "Printer")}},
        {1010,
         {arp("192.168.1.5", "00:1B:63:00:00:05"), ndp("fe80::5", "00:1B:63:00:00:05")},
         {arp("192.168.1.5", "00:1B:63:00:00:05"), ndp("fe80::5", "00:1B:63:00:00:05")},
         {}}},
       "mac:00:1B:63:00:00:05", "Recently seen", "Alpha", "", 1000.0,
       {"ip:192.168.1.5", "ip:fe80::5"}, {}},
      // A device that moved to another address and was advertised there
      // under its host name, then mapped by ARP again: the fresher "host:"
      // entry is its history, not its own older entry.
      {"a fresher host: entry beside an older own entry",
       {{990, {}, {quiet40}, {printerAt("192.168.1.40", "")}},
        {1020, {}, {}, {bonjour("192.168.1.41", "Second Floor", "Printer.local", "IPP printing", "Printer")}},
        {1026, {arp("192.168.1.41", "00:1B:63:00:00:40")}, {arp("192.168.1.41", "00:1B:63:00:00:40")}, {}}},
       "mac:00:1B:63:00:00:40", "Recently seen", "Second Floor", "Printer", 1020.0,
       {"host:printer.local"}, {}},
  };
  for (const auto& row : cases) {
    // The same evidence in either order of the neighbour entries gives the same rows.
    for (const bool reversed : {false, true}) {
      Tracker t;
      for (const Step& step : row.passes) {
        DiscoveryResult found;
        found.advertisements = step.ads;
        std::vector<Neighbor> before = step.before;
        std::vector<Neighbor> after = step.after;
        if (reversed) {
          std::reverse(before.begin(), before.end());
          std::reverse(after.begin(), after.end());
        }
        t.pass(step.at, before, after, found);
      }
      const std::string what = std::string(row.what) + (reversed ? ", entries reversed" : "");
      const Device* device = t.device(row.key);
      ASSERT_NE(device, nullptr) << what;
      EXPECT_EQ(device->status, row.status) << what;
      EXPECT_EQ(device->name, row.name) << what;
      EXPECT_EQ(device->identity.label, row.label) << what;
      EXPECT_EQ(device->lastSeen, row.lastSeen) << what;
      for (const std::string& key : row.gone) EXPECT_EQ(t.device(key), nullptr) << what << ": " << key;
      for (const std::string& key : row.kept) EXPECT_NE(t.device(key), nullptr) << what << ": " << key;
    }
  }
}

TEST(Merge, AmbiguousHostNameFallsBackToIP) {
  Tracker t;
  DiscoveryResult found;
  found.advertisements = {
      bonjour("192.168.1.41", "A", "shared.local", "Remote Login"),
      bonjour("192.168.1.42", "B", "shared.local", "Remote Login"),
      bonjour("fe80::43", "C", "shared.local", "Remote Login"),
  };
  t.pass(1000, {},
         {arp("192.168.1.41", "00:1B:63:00:00:41"), arp("192.168.1.42", "00:1B:63:00:00:42")},
         found);
  EXPECT_NE(t.device("ip:fe80::43"), nullptr);
  EXPECT_EQ(t.device("host:shared.local"), nullptr);
}

TEST(Merge, StaleDevicesAndTheGracePeriod) {
  Tracker t;
  const auto entry = arp("192.168.1.50", "00:1B:63:00:00:50");
  t.pass(1000, {}, {entry});
  ASSERT_NE(t.device("mac:00:1B:63:00:00:50"), nullptr);

  t.pass(1041.9, {}, {});
  const Device* stale = t.device("mac:00:1B:63:00:00:50");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->status, "Not seen recently");
  EXPECT_FALSE(stale->checkAddress.has_value());
  t.pass(1042, {}, {});
  EXPECT_EQ(t.device("mac:00:1B:63:00:00:50"), nullptr);

  // An address taken over by another device drops the old row at once.
  t.pass(2000, {}, {entry});
  t.pass(2006, {}, {arp("192.168.1.50", "00:1B:63:00:00:51")});
  EXPECT_EQ(t.device("mac:00:1B:63:00:00:50"), nullptr);
  EXPECT_NE(t.device("mac:00:1B:63:00:00:51"), nullptr);
}

TEST(Merge, IdentityHoldKeepsAnnouncementsFor42Seconds) {
  Tracker t;
  const auto entry = arp("192.168.1.60", "00:1B:63:00:00:60");
  DiscoveryResult airplay;
  airplay.advertisements = {
      bonjour("192.168.1.60", "Living Room", "Living-Room.local", "AirPlay", "Media device",
              "AppleTV11,1")};
  t.pass(1000, {entry}, {entry}, airplay);
  const Device first = *t.device("mac:00:1B:63:00:00:60");
  EXPECT_EQ(first.name, "Living Room");
  EXPECT_EQ(first.identity.label, "Apple TV");

  t.pass(1041, {entry}, {entry});
  const Device* held = t.device("mac:00:1B:63:00:00:60");
  EXPECT_EQ(held->name, "Living Room");
  EXPECT_EQ(held->models, Texts{"AppleTV11,1"});
  EXPECT_EQ(held->identity, first.identity);
  EXPECT_EQ(held->sources, (Texts{"ARP cache", "Bonjour"}));
  EXPECT_EQ(held->status, "Cached");  // 41 s after it was last present

  t.pass(1042, {entry}, {entry});
  const Device* expired = t.device("mac:00:1B:63:00:00:60");
  EXPECT_EQ(expired->name, "192.168.1.60");
  EXPECT_TRUE(expired->models.empty());
  EXPECT_EQ(expired->identity, DeviceIdentity{});
  EXPECT_EQ(expired->sources, Texts{"ARP cache"});
}

TEST(Merge, PrintedListIsCappedButTrackingIsNot) {
  Tracker t;
  std::vector<Neighbor> many;
  for (int i = 0; i < 600; ++i) {
    char ip[32];
    char mac[32];
    std::snprintf(ip, sizeof ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    std::snprintf(mac, sizeof mac, "00:1B:63:00:%02X:%02X", (i >> 8) & 255, i & 255);
    many.push_back(arp(ip, mac));
  }
  t.link.ipv4 = {IPv4Network{*ipv4Value("10.200.0.1"), *ipv4Value("255.0.0.0")}};
  t.link.addresses = {"10.200.0.1"};
  const auto devices = t.pass(1000, {}, many);
  ASSERT_EQ(devices.size(), 512u);
  EXPECT_EQ(t.tracked.size(), 601u);
  EXPECT_EQ(devices.front()->address, "10.0.0.0");
  EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    return addressOrder(a->address, b->address);
  }));
}

TEST(Merge, LocalMACBitAndAddressSort) {
  Tracker t;
  t.pass(1000, {},
         {arp("192.168.1.70", "3A:00:00:00:00:70"), arp("192.168.1.71", "00:11:22:33:44:55"),
          ndp("fe80::72", "02:00:00:00:00:01")});
  EXPECT_TRUE(t.device("mac:3A:00:00:00:00:70")->localMAC);
  EXPECT_FALSE(t.device("mac:00:11:22:33:44:55")->localMAC);
  EXPECT_TRUE(t.device("mac:02:00:00:00:00:01")->localMAC);
  EXPECT_EQ(t.device("mac:00:11:22:33:44:55")->addressSort, *ipv4Value("192.168.1.71"));
  EXPECT_FALSE(t.device("mac:02:00:00:00:00:01")->addressSort.has_value());
  EXPECT_EQ(t.device("mac:02:00:00:00:00:01")->checkAddress, "fe80::72");
}

}  // namespace
}  // namespace veltrane
