#include "discovery/net/netlink_messages_linux.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

constexpr uint32_t kSequence = 1;
constexpr uint32_t kPort = 4242;
constexpr DumpRequest kRequest{kSequence, kPort};

// A buffer of kernel answers, built message by message.
class Answers {
 public:
  template <class Header>
  Header* add(uint16_t type, nlmsghdr** message = nullptr, uint16_t flags = NLM_F_MULTI) {
    nlmsghdr* added = begin(type, flags);
    if (message != nullptr) *message = added;
    return static_cast<Header*>(mnl_nlmsg_put_extra_header(added, sizeof(Header)));
  }

  nlmsghdr* begin(uint16_t type, uint16_t flags = NLM_F_MULTI) {
    last_ = mnl_nlmsg_put_header(bytes() + used_);
    last_->nlmsg_type = type;
    last_->nlmsg_flags = flags;
    last_->nlmsg_seq = kSequence;
    last_->nlmsg_pid = kPort;
    return last_;
  }

  void done(int error = 0) {
    nlmsghdr* message = begin(NLMSG_DONE);
    auto* payload = static_cast<int*>(mnl_nlmsg_put_extra_header(message, sizeof(int)));
    *payload = error;
    end();
  }

  /// Ends the message begun last; the next one starts behind it.
  void end() { used_ += NLMSG_ALIGN(last_->nlmsg_len); }

  std::span<const uint8_t> span() const { return {bytes(), used_}; }
  std::size_t size() const { return used_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage_.data()); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(storage_.data()); }

 private:
  std::array<uint32_t, 2048> storage_{};
  std::size_t used_ = 0;
  nlmsghdr* last_ = nullptr;
};

void addLink(Answers& answers, int index, const char* name, const char* kind, uint32_t master) {
  nlmsghdr* message = nullptr;
  auto* info = answers.add<ifinfomsg>(RTM_NEWLINK, &message);
  info->ifi_index = index;
  info->ifi_type = ARPHRD_ETHER;
  mnl_attr_put_strz(message, IFLA_IFNAME, name);
  if (master != 0) mnl_attr_put_u32(message, IFLA_MASTER, master);
  if (kind != nullptr) {
    nlattr* linkInfo = mnl_attr_nest_start(message, IFLA_LINKINFO);
    mnl_attr_put_strz(message, IFLA_INFO_KIND, kind);
    mnl_attr_nest_end(message, linkInfo);
  }
  answers.end();
}

LinkRecord link(uint32_t index, const char* name, const char* kind, uint32_t master) {
  return LinkRecord{index, name, ARPHRD_ETHER, kind, master};
}

TEST(ReadLinkMessages, ReadsEveryDeviceUpToTheEndOfTheDump) {
  Answers answers;
  addLink(answers, 1, "br-lan", "bridge", 0);
  // An address message in a link dump is passed over.
  answers.add<ifaddrmsg>(RTM_NEWADDR);
  answers.end();
  addLink(answers, 2, "eth0", nullptr, 1);
  answers.done();
  std::vector<LinkRecord> links;
  EXPECT_EQ(readLinkMessages(answers.span(), kRequest, links), (DumpRead{DumpState::done, false}));
  EXPECT_EQ(links, (std::vector{link(1, "br-lan", "bridge", 0), link(2, "eth0", "", 1)}));
}

TEST(ReadLinkMessages, ABufferWithoutTheEndLeavesTheDumpGoingOn) {
  Answers answers;
  addLink(answers, 3, "WAN", nullptr, 0);
  std::vector<LinkRecord> links;
  EXPECT_EQ(readLinkMessages(answers.span(), kRequest, links), (DumpRead{DumpState::more, false}));
  EXPECT_EQ(links, (std::vector{link(3, "WAN", "", 0)}));
}

TEST(ReadLinkMessages, AnInterruptedDumpIsReadToItsEndAndSaysSo) {
  Answers answers;
  addLink(answers, 1, "eth0", nullptr, 0);
  nlmsghdr* second = answers.begin(RTM_NEWLINK);
  answers.end();
  second->nlmsg_flags |= NLM_F_DUMP_INTR;
  addLink(answers, 2, "eth1", nullptr, 0);
  answers.done();
  std::vector<LinkRecord> links;
  EXPECT_EQ(readLinkMessages(answers.span(), kRequest, links), (DumpRead{DumpState::done, true}));
  EXPECT_EQ(links.size(), 2u);
}

TEST(ReadLinkMessages, AnUnalignedBufferReadsTheSame) {
  Answers answers;
  addLink(answers, 1, "eth0.100", "vlan", 0);
  answers.done();
  std::vector<uint8_t> shifted(answers.size() + 1);
  std::memcpy(shifted.data() + 1, answers.bytes(), answers.size());
  std::vector<LinkRecord> links;
  EXPECT_EQ(readLinkMessages(std::span(shifted).subspan(1), kRequest, links).state, DumpState::done);
  EXPECT_EQ(links, (std::vector{link(1, "eth0.100", "vlan", 0)}));
  // An empty receive at an odd address is no copy of nothing.
  EXPECT_EQ(readLinkMessages(std::span(shifted).subspan(1, 0), kRequest, links).state, DumpState::more);
}

// Each case spoils one message after a good one; the good one is read, and
// nothing of the spoilt one or behind it.
TEST(ReadLinkMessages, AMalformedOrForeignAnswerFailsTheDump) {
  struct Case {
    const char* what;
    void (*spoil)(nlmsghdr&);
    std::size_t cut = 0;
  } cases[] = {
      // libmnl's own walk takes this length as negative and reads on.
      {"a length of 2^31", [](nlmsghdr& m) { m.nlmsg_len = 0x80000000u; }},
      {"a length of 2^32 - 1", [](nlmsghdr& m) { m.nlmsg_len = 0xffffffffu; }},
      {"a message cut short", [](nlmsghdr&) {}, 20},
      {"a length shorter than a header", [](nlmsghdr& m) { m.nlmsg_len = sizeof(nlmsghdr) - 1; }},
      {"a header cut short", [](nlmsghdr&) {}, 8},
      {"another request's sequence", [](nlmsghdr& m) { m.nlmsg_seq = kSequence + 1; }},
      {"another port", [](nlmsghdr& m) { m.nlmsg_pid = kPort + 1; }},
      {"an overrun", [](nlmsghdr& m) { m.nlmsg_type = NLMSG_OVERRUN; }},
  };
  for (const Case& c : cases) {
    Answers answers;
    addLink(answers, 1, "eth0", nullptr, 0);
    const std::size_t good = answers.size();
    addLink(answers, 2, "eth1", nullptr, 0);
    answers.done();
    c.spoil(*reinterpret_cast<nlmsghdr*>(answers.bytes() + good));
    const auto bytes = c.cut == 0 ? answers.span() : answers.span().first(good + c.cut);
    std::vector<LinkRecord> links;
    EXPECT_EQ(readLinkMessages(bytes, kRequest, links).state, DumpState::failed) << c.what;
    EXPECT_EQ(links, (std::vector{link(1, "eth0", "", 0)})) << c.what;
  }
}

TEST(ReadLinkMessages, AnswersWithoutSequenceOrPortAreTheKernelsOwn) {
  Answers answers;
  nlmsghdr* message = nullptr;
  answers.add<ifinfomsg>(RTM_NEWLINK, &message)->ifi_index = 5;
  message->nlmsg_seq = 0;
  message->nlmsg_pid = 0;
  answers.end();
  std::vector<LinkRecord> links;
  EXPECT_EQ(readLinkMessages(answers.span(), kRequest, links).state, DumpState::more);
  EXPECT_EQ(links.size(), 1u);
}

TEST(ReadLinkMessages, TheEndAndErrorAnswersDecideHowTheDumpEnds) {
  struct Case {
    const char* what;
    uint16_t type;
    int error;
    std::size_t payload;
    DumpState expected;
  } cases[] = {
      {"done", NLMSG_DONE, 0, sizeof(int), DumpState::done},
      {"done without an error number", NLMSG_DONE, 0, 0, DumpState::done},
      {"done with an error", NLMSG_DONE, -ENOBUFS, sizeof(int), DumpState::failed},
      {"an acknowledgement", NLMSG_ERROR, 0, sizeof(nlmsgerr), DumpState::done},
      {"a refusal", NLMSG_ERROR, -EPERM, sizeof(nlmsgerr), DumpState::failed},
      {"an error answer cut short", NLMSG_ERROR, 0, sizeof(int), DumpState::failed},
  };
  for (const Case& c : cases) {
    Answers answers;
    nlmsghdr* message = answers.begin(c.type, 0);
    auto* payload = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(message, c.payload));
    if (c.payload >= sizeof(int)) std::memcpy(payload, &c.error, sizeof c.error);
    answers.end();
    // Nothing behind the end is read.
    addLink(answers, 1, "eth0", nullptr, 0);
    std::vector<LinkRecord> links;
    EXPECT_EQ(readLinkMessages(answers.span(), kRequest, links).state, c.expected) << c.what;
    EXPECT_TRUE(links.empty()) << c.what;
  }
}

nlmsghdr* addRoute(Answers& answers, int family, uint8_t sourceLength, uint32_t flags) {
  nlmsghdr* message = nullptr;
  auto* header = answers.add<rtmsg>(RTM_NEWROUTE, &message);
  header->rtm_family = static_cast<uint8_t>(family);
  header->rtm_table = RT_TABLE_MAIN;
  header->rtm_type = RTN_UNICAST;
  header->rtm_src_len = sourceLength;
  header->rtm_flags = flags;
  return message;
}

void putHop(nlmsghdr* message, int index, uint8_t flags, const uint8_t (&gateway)[4]) {
  auto* hop = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(message));
  message->nlmsg_len += RTNH_ALIGN(sizeof(rtnexthop));
  hop->rtnh_ifindex = index;
  hop->rtnh_flags = flags;
  mnl_attr_put(message, RTA_GATEWAY, sizeof gateway, gateway);
  hop->rtnh_len = static_cast<unsigned short>(reinterpret_cast<uint8_t*>(mnl_nlmsg_get_payload_tail(message)) -
                                              reinterpret_cast<uint8_t*>(hop));
}

TEST(ReadRouteMessages, ReadsHopsSourcePrefixesAndFlags) {
  Answers answers;
  const uint8_t router[4] = {192, 168, 1, 1};
  const uint8_t first[4] = {10, 3, 0, 1};
  const uint8_t second[4] = {10, 4, 0, 1};

  nlmsghdr* single = addRoute(answers, AF_INET, 0, RTNH_F_LINKDOWN);
  mnl_attr_put_u32(single, RTA_PRIORITY, 100);
  mnl_attr_put_u32(single, RTA_OIF, 3);
  mnl_attr_put(single, RTA_GATEWAY, sizeof router, router);
  answers.end();

  nlmsghdr* multipath = addRoute(answers, AF_INET, 0, 0);
  nlattr* hops = mnl_attr_nest_start(multipath, RTA_MULTIPATH);
  putHop(multipath, 3, RTNH_F_DEAD, first);
  putHop(multipath, 4, 0, second);
  mnl_attr_nest_end(multipath, hops);
  answers.end();

  addRoute(answers, AF_INET, 24, 0);
  answers.end();
  // Cloned routes and routes of another family are left out.
  addRoute(answers, AF_INET, 0, RTM_F_CLONED);
  answers.end();
  addRoute(answers, AF_INET6, 0, 0);
  answers.end();
  answers.done();

  std::vector<RouteRecord> routes;
  EXPECT_EQ(readRouteMessages(answers.span(), kRequest, AF_INET, routes).state, DumpState::done);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(routes[0].hop, (RouteHop{3, "192.168.1.1", RTNH_F_LINKDOWN}));
  EXPECT_TRUE(routes[0].multipath.empty());
  EXPECT_EQ(routes[1].multipath,
            (std::vector{RouteHop{3, "10.3.0.1", RTNH_F_DEAD}, RouteHop{4, "10.4.0.1", 0}}));
  EXPECT_EQ(routes[2].sourcePrefixLength, 24);
}

TEST(ReadRouteMessages, AHopLongerThanItsAttributeEndsTheHops) {
  Answers answers;
  const uint8_t gateway[4] = {10, 3, 0, 1};
  nlmsghdr* message = addRoute(answers, AF_INET, 0, 0);
  nlattr* hops = mnl_attr_nest_start(message, RTA_MULTIPATH);
  putHop(message, 3, 0, gateway);
  auto* second = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(message));
  putHop(message, 4, 0, gateway);
  second->rtnh_len = 200;
  mnl_attr_nest_end(message, hops);
  answers.end();
  std::vector<RouteRecord> routes;
  EXPECT_EQ(readRouteMessages(answers.span(), kRequest, AF_INET, routes).state, DumpState::more);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].multipath, (std::vector{RouteHop{3, "10.3.0.1", 0}}));
}

// With net.ipv4.nexthop_compat_mode 0 a route through a nexthop object names
// the object alone.
TEST(ReadRouteMessages, ReadsTheNexthopObjectARouteGoesThrough) {
  Answers answers;
  nlmsghdr* message = addRoute(answers, AF_INET6, 0, 0);
  mnl_attr_put_u32(message, RTA_PRIORITY, 1024);
  mnl_attr_put_u32(message, RTA_NH_ID, 3);
  answers.end();
  answers.done();
  std::vector<RouteRecord> routes;
  EXPECT_EQ(readRouteMessages(answers.span(), kRequest, AF_INET6, routes).state, DumpState::done);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].nexthopId, 3u);
  EXPECT_EQ(routes[0].hop, RouteHop{});
}

nlmsghdr* addNexthop(Answers& answers, int family, uint32_t id, uint32_t flags) {
  nlmsghdr* message = nullptr;
  auto* header = answers.add<nhmsg>(RTM_NEWNEXTHOP, &message);
  header->nh_family = static_cast<uint8_t>(family);
  header->nh_flags = flags;
  mnl_attr_put_u32(message, NHA_ID, id);
  return message;
}

TEST(ReadNexthopMessages, ReadsHopsGroupsAndBlackholes) {
  Answers answers;
  const uint8_t router[4] = {10, 1, 0, 1};
  const uint8_t router6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  nlmsghdr* single = addNexthop(answers, AF_INET, 3, RTNH_F_LINKDOWN);
  mnl_attr_put_u32(single, NHA_OIF, 2);
  mnl_attr_put(single, NHA_GATEWAY, sizeof router, router);
  answers.end();
  nlmsghdr* single6 = addNexthop(answers, AF_INET6, 4, 0);
  mnl_attr_put_u32(single6, NHA_OIF, 2);
  mnl_attr_put(single6, NHA_GATEWAY, sizeof router6, router6);
  answers.end();
  nlmsghdr* group = addNexthop(answers, AF_UNSPEC, 5, 0);
  const nexthop_grp members[2] = {{4, 0, 0, 0},
                                  {3, 1, 0, 0}};
  mnl_attr_put(group, NHA_GROUP, sizeof members, members);
  answers.end();
  nlmsghdr* blackhole = addNexthop(answers, AF_INET, 6, 0);
  mnl_attr_put(blackhole, NHA_BLACKHOLE, 0, nullptr);
  answers.end();
  // An object without an id is no object.
  answers.add<nhmsg>(RTM_NEWNEXTHOP);
  answers.end();
  answers.done();

  std::vector<NexthopRecord> nexthops;
  EXPECT_EQ(readNexthopMessages(answers.span(), kRequest, nexthops).state, DumpState::done);
  EXPECT_EQ(nexthops, (std::vector<NexthopRecord>{
                          {3, RTNH_F_LINKDOWN, 2, "10.1.0.1", {}, false},
                          {4, 0, 2, "fe80:0000:0000:0000:0000:0000:0000:0001", {}, false},
                          {5, 0, 0, "", {4, 3}, false},
                          {6, 0, 0, "", {}, true},
                      }));
}

nlmsghdr* addNeighbor(Answers& answers, int family, int index, uint16_t state) {
  nlmsghdr* message = nullptr;
  auto* header = answers.add<ndmsg>(RTM_NEWNEIGH, &message);
  header->ndm_family = static_cast<uint8_t>(family);
  header->ndm_ifindex = index;
  header->ndm_state = state;
  return message;
}

TEST(ReadNeighborMessages, ReadsTheEntriesOfOneInterfaceWithTheirAges) {
  Answers answers;
  const uint8_t address[4] = {192, 168, 1, 7};
  const uint8_t hardware[6] = {0x3c, 0x22, 0xfb, 0x00, 0x11, 0x22};
  const nda_cacheinfo info{.ndm_confirmed = 100, .ndm_used = 200, .ndm_updated = 300, .ndm_refcnt = 1};

  nlmsghdr* stale = addNeighbor(answers, AF_INET, 2, NUD_STALE);
  mnl_attr_put(stale, NDA_DST, sizeof address, address);
  mnl_attr_put(stale, NDA_LLADDR, sizeof hardware, hardware);
  mnl_attr_put(stale, NDA_CACHEINFO, sizeof info, &info);
  answers.end();

  nlmsghdr* incomplete = addNeighbor(answers, AF_INET, 2, NUD_INCOMPLETE);
  mnl_attr_put(incomplete, NDA_DST, sizeof address, address);
  // Too short to be the kernel's record: no ages.
  mnl_attr_put(incomplete, NDA_CACHEINFO, 8, &info);
  answers.end();

  // Another interface, another family, and an entry without an address.
  mnl_attr_put(addNeighbor(answers, AF_INET, 3, NUD_STALE), NDA_DST, sizeof address, address);
  answers.end();
  mnl_attr_put(addNeighbor(answers, AF_BRIDGE, 2, NUD_STALE), NDA_DST, sizeof address, address);
  answers.end();
  addNeighbor(answers, AF_INET6, 2, NUD_STALE);
  answers.end();
  answers.done();

  std::vector<NeighborRecord> entries;
  EXPECT_EQ(readNeighborMessages(answers.span(), kRequest, 2, entries).state, DumpState::done);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (NeighborRecord{AF_INET, 2, "192.168.1.7",
                                        std::vector<uint8_t>(hardware, hardware + 6), NUD_STALE,
                                        NeighborAges{100, 200, 300}}));
  EXPECT_EQ(entries[1], (NeighborRecord{AF_INET, 2, "192.168.1.7", std::nullopt, NUD_INCOMPLETE,
                                        std::nullopt}));
}

// A receive that ends with a message whose length is not a multiple of four:
// an attribute that reaches past that length is not read, though it would
// still fit the message's aligned length.
TEST(ReadNeighborMessages, AnAttributeBeyondTheMessagesLengthIsNotRead) {
  Answers answers;
  const uint8_t address[4] = {192, 168, 1, 7};
  const uint8_t hardware[6] = {0x3c, 0x22, 0xfb, 0x00, 0x11, 0x22};
  nlmsghdr* message = addNeighbor(answers, AF_INET, 2, NUD_STALE);
  mnl_attr_put(message, NDA_DST, sizeof address, address);
  mnl_attr_put(message, NDA_LLADDR, sizeof hardware, hardware);
  message->nlmsg_len -= 3;  // ends inside the link-layer address
  const std::vector<uint8_t> exact(answers.bytes(), answers.bytes() + message->nlmsg_len);

  std::vector<NeighborRecord> entries;
  EXPECT_EQ(readNeighborMessages(exact, kRequest, 2, entries).state, DumpState::more);
  EXPECT_EQ(entries, (std::vector{NeighborRecord{AF_INET, 2, "192.168.1.7", std::nullopt, NUD_STALE,
                                                 std::nullopt}}));
}

}  // namespace
}  // namespace veltrane
