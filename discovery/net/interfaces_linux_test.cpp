#include "discovery/net/interfaces_linux.h"

#include <linux/rtnetlink.h>
#include <net/if_arp.h>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

LinkDescription device(uint16_t type, const char* kind, bool wireless, bool physical) {
  LinkDescription link;
  link.type = type;
  link.kind = kind;
  link.wireless = wireless;
  link.physical = physical;
  return link;
}

LinkDescription memberOf(const char* masterKind, LinkDescription link) {
  link.enslaved = true;
  link.masterKind = masterKind;
  return link;
}

TEST(LinkDisplayName, NamesWirelessAndEthernetLikeDevicesOnly) {
  struct Case {
    LinkDescription link;
    std::optional<std::string> expected;
  } cases[] = {
      {device(ARPHRD_ETHER, "", true, true), "Wi-Fi"},
      {device(ARPHRD_ETHER, "", false, true), "Ethernet"},
      {device(ARPHRD_ETHER, "bridge", false, false), "Bridge"},
      {device(ARPHRD_ETHER, "bond", false, false), "Bond"},
      {device(ARPHRD_ETHER, "vlan", false, false), "VLAN"},
      {device(ARPHRD_ETHER, "veth", false, false), "Virtual Ethernet"},
      {device(ARPHRD_ETHER, "tun", false, false), "Tap"},
      {device(ARPHRD_ETHER, "macvlan", false, false), "MACVLAN"},
      {device(ARPHRD_ETHER, "ifb", false, false), "Virtual Interface"},
      {device(ARPHRD_ETHER, "", false, false), "Virtual Interface"},
      // A wireless device in monitor mode is still the Wi-Fi.
      {device(ARPHRD_IEEE80211_RADIOTAP, "", true, true), "Wi-Fi"},
      {device(ARPHRD_LOOPBACK, "", false, false), std::nullopt},
      {device(ARPHRD_NONE, "tun", false, false), std::nullopt},
      {device(ARPHRD_NONE, "wireguard", false, false), std::nullopt},
      {device(ARPHRD_INFINIBAND, "", false, true), std::nullopt},
      {device(ARPHRD_PPP, "", false, false), std::nullopt},
      {device(ARPHRD_SIT, "sit", false, false), std::nullopt},
      // Ports of a bridge, bond or team: the master receives in their place.
      {memberOf("bridge", device(ARPHRD_ETHER, "veth", false, false)), std::nullopt},
      {memberOf("bond", device(ARPHRD_ETHER, "", false, true)), std::nullopt},
      {memberOf("team", device(ARPHRD_ETHER, "", true, true)), std::nullopt},
      {memberOf("openvswitch", device(ARPHRD_ETHER, "veth", false, false)), std::nullopt},
      // A master of a kind nobody said: left out, as a port.
      {memberOf("", device(ARPHRD_ETHER, "", false, true)), std::nullopt},
      // A VRF only picks its members' routing table: they keep their traffic.
      {memberOf("vrf", device(ARPHRD_ETHER, "", false, true)), "Ethernet"},
      {memberOf("vrf", device(ARPHRD_ETHER, "vlan", false, false)), "VLAN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkDisplayName(c.link), c.expected)
        << "type " << c.link.type << " kind " << c.link.kind;
  }
}

RouteRecord defaultRoute(uint32_t metric, uint32_t index, std::string gateway) {
  RouteRecord route;
  route.table = RT_TABLE_MAIN;
  route.type = RTN_UNICAST;
  route.metric = metric;
  route.hop.outputIndex = index;
  route.hop.gateway = std::move(gateway);
  return route;
}

RouteHop hop(uint32_t index, std::string gateway, uint32_t flags = 0) {
  return RouteHop{index, std::move(gateway), flags};
}

TEST(PrimaryRoute, IsTheLiveHopOfTheMainTablesDefaultRouteWithTheLowestMetric) {
  RouteRecord otherTable = defaultRoute(1, 9, "10.9.9.9");
  otherTable.table = 100;
  RouteRecord subnet = defaultRoute(0, 9, "");
  subnet.prefixLength = 24;
  RouteRecord unreachable = defaultRoute(10, 0, "");
  unreachable.type = RTN_UNREACHABLE;
  RouteRecord sourceSpecific = defaultRoute(1, 7, "fe80::7");
  sourceSpecific.sourcePrefixLength = 64;
  RouteRecord multipath = defaultRoute(5, 0, "");
  multipath.multipath = {hop(3, "10.3.0.1", RTNH_F_DEAD), hop(4, "10.4.0.1", RTNH_F_LINKDOWN),
                         hop(5, "10.5.0.1"), hop(6, "10.6.0.1")};
  RouteRecord allDead = defaultRoute(1, 0, "");
  allDead.multipath = {hop(3, "10.3.0.1", RTNH_F_DEAD), hop(4, "10.4.0.1", RTNH_F_LINKDOWN)};
  RouteRecord linkDown = defaultRoute(1, 3, "10.3.0.1");
  linkDown.hop.flags = RTNH_F_LINKDOWN;
  RouteRecord onLink = defaultRoute(7, 8, "10.8.0.1");
  onLink.hop.flags = RTNH_F_ONLINK;

  struct Case {
    const char* what;
    std::vector<RouteRecord> routes;
    std::optional<RouteHop> expected;
  } cases[] = {
      {"lowest metric wins",
       {defaultRoute(200, 3, "192.168.1.1"), defaultRoute(100, 4, "10.9.0.1")},
       hop(4, "10.9.0.1")},
      {"the first of equal metrics",
       {defaultRoute(100, 3, "192.168.1.1"), defaultRoute(100, 4, "10.9.0.1")},
       hop(3, "192.168.1.1")},
      {"other tables and other prefixes do not count",
       {otherTable, subnet, defaultRoute(600, 3, "192.168.1.1")},
       hop(3, "192.168.1.1")},
      {"a route without a gateway still names the interface", {defaultRoute(0, 5, "")}, hop(5, "")},
      {"an unreachable default with a lower metric means no primary interface",
       {defaultRoute(1024, 3, "fe80::1"), unreachable},
       std::nullopt},
      {"an unreachable default behind the real one changes nothing",
       {defaultRoute(5, 3, "fe80::1"), unreachable},
       hop(3, "fe80::1")},
      {"a source-specific default does not count",
       {sourceSpecific, defaultRoute(1024, 3, "fe80::1")},
       hop(3, "fe80::1")},
      {"only a source-specific default", {sourceSpecific}, std::nullopt},
      {"a multipath default sends through its first live hop", {multipath}, hop(5, "10.5.0.1")},
      {"a multipath default without a live hop gives way",
       {allDead, defaultRoute(100, 9, "10.9.0.1")},
       hop(9, "10.9.0.1")},
      {"a link-down default gives way", {linkDown, defaultRoute(100, 9, "10.9.0.1")}, hop(9, "10.9.0.1")},
      {"other hop flags do not matter", {onLink}, hop(8, "10.8.0.1", RTNH_F_ONLINK)},
      {"no default route", {subnet, otherTable}, std::nullopt},
      {"no routes", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(primaryRoute(c.routes), c.expected) << c.what;
  }
}

// What `ip route add default nhid N` gives when the kernel's compatibility
// mode is off: the route names its nexthop object only.
TEST(ResolveNexthops, GivesRoutesTheHopsOfTheirObjects) {
  const std::vector<NexthopRecord> nexthops = {
      {3, 0, 2, "10.1.0.1", {}, false},
      {4, RTNH_F_LINKDOWN, 5, "10.5.0.1", {}, false},
      {5, 0, 0, "", {4, 3, 99}, false},
      {6, 0, 0, "", {}, true},
  };
  RouteRecord throughObject = defaultRoute(100, 0, "");
  throughObject.nexthopId = 3;
  RouteRecord throughGroup = defaultRoute(50, 0, "");
  throughGroup.nexthopId = 5;
  RouteRecord throughBlackhole = defaultRoute(10, 0, "");
  throughBlackhole.nexthopId = 6;
  RouteRecord throughNothing = defaultRoute(5, 0, "");
  throughNothing.nexthopId = 77;

  struct Case {
    const char* what;
    std::vector<RouteRecord> routes;
    std::optional<RouteHop> expected;
  } cases[] = {
      {"an object's hop", {throughObject}, hop(2, "10.1.0.1")},
      {"a group's first live member", {throughGroup, throughObject}, hop(2, "10.1.0.1")},
      {"a blackhole object in front routes nothing", {throughBlackhole, throughObject}, std::nullopt},
      {"a missing object gives way", {throughNothing, throughObject}, hop(2, "10.1.0.1")},
      {"a route with its own hop is left as it is", {defaultRoute(1, 7, "10.7.0.1"), throughObject},
       hop(7, "10.7.0.1")},
  };
  for (Case& c : cases) {
    resolveNexthops(c.routes, nexthops);
    EXPECT_EQ(primaryRoute(c.routes), c.expected) << c.what;
  }
  std::vector<RouteRecord> group = {throughGroup};
  resolveNexthops(group, nexthops);
  EXPECT_EQ(group[0].multipath, (std::vector{hop(5, "10.5.0.1", RTNH_F_LINKDOWN), hop(2, "10.1.0.1"),
                                             hop(0, "", RTNH_F_DEAD)}));
}

}  // namespace
}  // namespace veltrane
