// The querier's core against fixture messages, with a fake clock: what is
// answered, what is filtered out, and when queries go out.
#include "discovery/probe/mdns_engine.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "discovery/net/addresses.h"

namespace veltrane::mdns {
namespace {

// Hand-made messages in mdns/, the lab's captured ones in lab/mdns/.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream file(std::string(VELTRANE_FIXTURES) + (name.starts_with("lab/") ? "/" : "/mdns/") + name,
                     std::ios::binary);
  EXPECT_TRUE(file) << name;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// On the hand-made fixtures' network and on the one the lab's captures
// were made on (10.77.0.0/24, fd77:7:7::/64).
LocalInterface link() {
  LocalInterface link;
  link.id = "eth1";
  link.index = 7;
  link.ipv4 = {IPv4Network{*ipv4Value("192.168.1.20"), 0xffffff00},
               IPv4Network{*ipv4Value("10.77.0.10"), 0xffffff00}};
  for (const char* address : {"fe80::20", "fd77:7:7::10"}) {
    IPv6Network v6;
    v6.address = *ipv6Bytes(address);
    v6.mask = *ipv6Bytes("ffff:ffff:ffff:ffff::");
    link.ipv6.push_back(v6);
  }
  return link;
}

std::string text(const AddressReply& reply) {
  if (!reply.address) return "none";
  std::string out = numericAddress(reinterpret_cast<const sockaddr*>(&*reply.address)).value_or("?");
  if (reply.address->ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(*reply.address);
    if (v6.sin6_scope_id != 0) out += "%" + std::to_string(v6.sin6_scope_id);
  }
  return out;
}

struct Questions {
  uint16_t id = 0;
  std::vector<std::pair<std::string, uint16_t>> asked;
};

Questions questionsOf(const std::vector<uint8_t>& bytes) {
  Questions result;
  ns_msg handle;
  if (ns_initparse(bytes.data(), static_cast<int>(bytes.size()), &handle) != 0) return result;
  result.id = ns_msg_id(handle);
  for (int i = 0; i < ns_msg_count(handle, ns_s_qd); ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_qd, i, &rr) == 0) result.asked.emplace_back(ns_rr_name(rr), ns_rr_type(rr));
  }
  return result;
}

class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(bool legacy = false, Limits limits = {})
      : engine(link(), legacy, [this] { return now; }, [this] { return randomValue; }, limits) {}

  void receive(const std::string& name, std::string_view sender = "192.168.1.40",
               uint32_t arrival = 7, uint16_t senderPort = 5353) {
    engine.receive(fixture(name), arrival, sender, senderPort);
  }

  // Browses a type; every add or removal is written down, and with
  // `cascade` each instance is resolved and its host looked up, the way the
  // browser does it, from inside the handlers.
  void browse(std::string_view type, bool cascade) {
    auto id = engine.browse(7, type, "local.", [this, cascade](const BrowseReply& reply) {
      log.push_back((reply.add ? "add " : "remove ") + reply.instanceName + " " + reply.serviceType +
                    " " + reply.replyDomain);
      if (!cascade || !reply.add) return;
      auto resolving = engine.resolve(7, reply.instanceName, reply.serviceType, reply.replyDomain,
                                      [this](const ResolveReply& answer) {
                                        log.push_back("resolve " + answer.hostTarget.value_or("-") + " " +
                                                      (answer.txtRecord ? std::to_string(answer.txtRecord->size())
                                                                        : "no TXT"));
                                        auto looking = engine.addressInfo(
                                            7, *answer.hostTarget, [this](const AddressReply& address) {
                                              log.push_back((address.add ? "address " : "gone ") +
                                                            text(address));
                                            });
                                        if (!looking) log.push_back("no address lookup");
                                      });
      if (!resolving) log.push_back("no resolve");
    });
    ASSERT_TRUE(id);
  }

  double now = 100.0;
  double randomValue = 0.5;
  Engine engine;
  std::vector<std::string> log;
};

TEST_F(EngineTest, OneResponseAnswersBrowseResolveAndAddressesThroughItsAdditionals) {
  browse("_ipp._tcp", true);
  receive("printer.bin");
  const std::vector<std::string> expected = {
      "add Office Laser _ipp._tcp. local.",
      "resolve printer.local. 52",
      "address 192.168.1.40",
      "address fe80::1:40%7",
  };
  EXPECT_EQ(log, expected);
  // Heard again, nothing is new.
  receive("printer.bin");
  EXPECT_EQ(log, expected);
}

TEST_F(EngineTest, QueriesStartedLaterAreAnsweredFromWhatWasHeard) {
  receive("printer.bin");
  EXPECT_EQ(engine.cachedRecords(), 5u);
  browse("_ipp._tcp", true);
  EXPECT_TRUE(log.empty());  // never inside the call that starts the query
  engine.deliverPending();
  EXPECT_EQ(log.size(), 4u);
  // The resolve and the address lookup were answered completely and are not
  // asked on the network; only the browse is.
  now = 101;
  for (const auto& message : engine.due()) {
    for (const auto& [name, type] : questionsOf(message.bytes).asked) {
      EXPECT_EQ(type, ns_t_ptr) << name;
    }
  }
}

TEST_F(EngineTest, AnswersFromElsewhereAreIgnored) {
  struct Case {
    const char* what;
    std::string_view sender;
    uint32_t arrival;
    uint16_t port;
    const char* fixture;
  };
  const std::vector<Case> cases = {
      {"a link-local sender on another interface", "fe80::1:40", 3, 5353, "printer.bin"},
      {"an address of another subnet on another interface", "10.0.0.40", 3, 5353, "printer.bin"},
      {"another subnet", "192.168.2.40", 7, 5353, "printer.bin"},
      {"an off-link IPv6 sender", "2001:db8::40", 7, 5353, "printer.bin"},
      {"not from port 5353", "192.168.1.40", 7, 40000, "printer.bin"},
      {"a query, not an answer", "192.168.1.40", 7, 5353, "query.bin"},
      {"a malformed message", "192.168.1.40", 7, 5353, "truncated.bin"},
  };
  browse("_ipp._tcp", false);
  for (const Case& c : cases) {
    receive(c.fixture, c.sender, c.arrival, c.port);
    EXPECT_TRUE(log.empty()) << c.what;
    EXPECT_EQ(engine.cachedRecords(), 0u) << c.what;
  }
  receive("printer.bin", "fe80::1:40");  // link-local senders are on the link
  EXPECT_EQ(log.size(), 1u);
}

// With two cards on one link the other card may be the one that a unicast
// answer to the scanned card's address reaches.
TEST_F(EngineTest, AnAnswerFromTheScannedSubnetCountsOnAnotherCard) {
  browse("_ipp._tcp", false);
  receive("printer.bin", "192.168.1.40", 3);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(EngineTest, BrowseReportsDeparturesOnceASecondAfterTheGoodbye) {
  browse("_ipp._tcp", false);
  receive("goodbye.bin");  // not known yet: nothing to remove
  receive("printer.bin");
  receive("goodbye.bin");
  now += 0.5;
  receive("goodbye.bin");
  const std::vector<std::string> added = {"add Office Laser _ipp._tcp. local."};
  EXPECT_EQ(log, added);
  ASSERT_TRUE(engine.nextDue());
  EXPECT_LE(*engine.nextDue(), 100.5);
  now = 100.99;
  engine.deliverPending();
  EXPECT_EQ(log, added);
  now = 101;
  engine.deliverPending();
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Laser _ipp._tcp. local.",
                                           "remove Office Laser _ipp._tcp. local."}));
  EXPECT_EQ(engine.cachedRecords(), 4u);
}

TEST_F(EngineTest, ARecordAnnouncedAgainWithinItsLastSecondStays) {
  browse("_ipp._tcp", false);
  receive("printer.bin");
  receive("goodbye.bin");
  now += 0.5;
  receive("printer.bin");
  now += 2;
  engine.deliverPending();
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Laser _ipp._tcp. local."}));
  EXPECT_EQ(engine.cachedRecords(), 5u);
}

// A record with the cache-flush bit replaces the others of its name and type
// that were heard more than a second before it, a second later.
TEST_F(EngineTest, TheCacheFlushBitRetiresOlderRecordsOfTheSet) {
  struct Case {
    double after;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {0.5, {"address 192.168.1.40", "address 192.168.1.44"}},  // one answer in two messages
      {2.0, {"address 192.168.1.40", "address 192.168.1.44", "gone 192.168.1.40"}},
  };
  for (const Case& c : cases) {
    Engine fresh(link(), false, [this] { return now; }, [] { return 0.5; });
    now = 100;
    std::vector<std::string> heard;
    ASSERT_TRUE(fresh.addressInfo(7, "printer.local.", [&](const AddressReply& reply) {
      if (reply.address && reply.address->ss_family == AF_INET) heard.push_back((reply.add ? "address " : "gone ") + text(reply));
    }));
    fresh.receive(fixture("printer.bin"), 7, "192.168.1.40", 5353);
    now += c.after;
    fresh.receive(fixture("printer-moved.bin"), 7, "192.168.1.40", 5353);
    now += 0.99;
    fresh.deliverPending();
    EXPECT_EQ(heard.size(), 2u) << c.after;
    now += 0.01;
    fresh.deliverPending();
    EXPECT_EQ(heard, c.expected) << c.after;
  }
}

// Repeated questions carry the answers already held that have more than
// half their time to live left.
TEST_F(EngineTest, RepeatedBrowseQuestionsCarryTheirKnownAnswers) {
  browse("_ipp._tcp", false);
  now = 100.07;
  auto first = engine.due();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(parseMessage(first[0].bytes)->records.empty());
  now = 100.5;
  receive("printer.bin");  // its PTR record lives 4500 s
  now = 101.07;
  auto second = engine.due();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(questionsOf(second[0].bytes).asked,
            (std::vector<std::pair<std::string, uint16_t>>{{"_ipp._tcp.local", ns_t_ptr}}));
  auto known = parseMessage(second[0].bytes);
  ASSERT_TRUE(known);
  ASSERT_EQ(known->records.size(), 1u);
  EXPECT_EQ(known->records[0].type, RecordType::ptr);
  EXPECT_EQ(presentationName(known->records[0].data), R"(Office\032Laser._ipp._tcp.local)");
  EXPECT_EQ(known->records[0].ttl, 4499u);
  EXPECT_FALSE(known->records[0].cacheFlush);
  // Past half its time to live it is asked for again.
  now = 100.5 + 2251;
  for (const auto& message : engine.due()) EXPECT_TRUE(parseMessage(message.bytes)->records.empty());
}

TEST_F(EngineTest, AnAddressFamilyOnceHeardIsNotAskedAgain) {
  auto ignore = [](const auto&) {};
  ASSERT_TRUE(engine.addressInfo(7, "living-room.local.", ignore));
  receive("raop.bin");  // an A record only
  now = 100.07;
  auto messages = engine.due();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(questionsOf(messages[0].bytes).asked,
            (std::vector<std::pair<std::string, uint16_t>>{{"living-room.local", ns_t_aaaa}}));
}

TEST_F(EngineTest, BrowseMatchesNamesIgnoringCaseAndPassesTheirSpellingOn) {
  browse("_IPP._TCP", false);
  browse("_raop._tcp", false);  // the printer's PTR is not for this one
  receive("printer.bin");
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Laser _ipp._tcp. local."}));
}

TEST_F(EngineTest, RaopInstanceAndIPv6OnlyHost) {
  browse("_raop._tcp", true);
  browse("_rtsp._tcp", true);
  receive("raop.bin");
  receive("ipv6-only.bin", "fe80::2:7");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "add 0011223344AA@Living Room _raop._tcp. local.",
                     "resolve living-room.local. 21",
                     "address 192.168.1.50",
                     "add Garden Camera _rtsp._tcp. local.",
                     "resolve garden.local. 12",
                     "address fe80::2:7%7",
                 }));
}

TEST_F(EngineTest, CapturedAnswersCarryEverythingInTheAnswerSection) {
  browse("_ipp._tcp", true);
  browse("_smb._tcp", true);
  browse("_rfb._tcp", true);
  receive("lab/mdns/printer-ptr-ipp.bin", "10.77.0.20");
  receive("lab/mdns/nas-ptr-smb-ipv6.bin", "fe80::211:32ff:fe0a:b0c");
  receive("lab/mdns/stray-ptr-rfb.bin", "10.77.1.50");  // the neighbouring subnet
  EXPECT_EQ(log, (std::vector<std::string>{
                     "add Office Printer _ipp._tcp. local.",
                     "resolve office-printer.local. 637",
                     "address fd77:7:7::20",
                     "address 10.77.0.20",
                     "add Family NAS _smb._tcp. local.",
                     "resolve family-nas.local. 1",
                     "address fd77:7:7::24",
                 }));
}

TEST_F(EngineTest, CancelledQueriesHearNothing) {
  std::vector<std::string> heard;
  std::optional<uint64_t> other;
  auto first = engine.browse(7, "_ipp._tcp", "local.", [&](const BrowseReply&) {
    heard.push_back("first");
    engine.cancel(*other);  // from inside a handler, the next one goes too
  });
  auto second = engine.browse(7, "_ipp._tcp", "local.", [&](const BrowseReply&) { heard.push_back("second"); });
  ASSERT_TRUE(first && second);
  other = *second;
  receive("printer.bin");
  EXPECT_EQ(heard, (std::vector<std::string>{"first"}));
  engine.cancel(*first);
  receive("goodbye.bin");
  now += 1;
  engine.deliverPending();
  EXPECT_EQ(heard, (std::vector<std::string>{"first"}));
  EXPECT_FALSE(engine.nextDue());
}

TEST_F(EngineTest, RejectsQueriesItCannotAsk) {
  auto ignore = [](const auto&) {};
  EXPECT_FALSE(engine.browse(3, "_ipp._tcp", "local.", ignore));  // another interface
  EXPECT_FALSE(engine.resolve(7, std::string(64, 'x'), "_ipp._tcp.", "local.", ignore));
  EXPECT_FALSE(engine.resolve(7, "", "_ipp._tcp.", "local.", ignore));
  EXPECT_FALSE(engine.addressInfo(7, ".", ignore));
  EXPECT_FALSE(engine.addressInfo(7, std::string(300, 'x'), ignore));
  EXPECT_EQ(engine.browse(7, "_ipp._tcp", "local.", nullptr).error(), DnsSdStatus::failed);
}

TEST_F(EngineTest, ScheduleFollowsContinuousQuerying) {
  for (const char* type : {"_ipp._tcp", "_raop._tcp", "_ssh._tcp"}) browse(type, false);
  // One random delay of 20-120 ms for queries started together.
  ASSERT_TRUE(engine.nextDue());
  EXPECT_DOUBLE_EQ(*engine.nextDue(), 100.07);
  std::vector<double> sent;
  for (auto next = engine.nextDue(); next && *next < 110; next = engine.nextDue()) {
    now = *next - 0.001;
    EXPECT_TRUE(engine.due().empty());
    now = *next;
    auto messages = engine.due();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(questionsOf(messages[0].bytes).asked.size(), 3u);
    EXPECT_EQ(questionsOf(messages[0].bytes).id, 0);
    EXPECT_EQ(messages[0].queries, (std::vector<uint64_t>{1, 2, 3}));
    sent.push_back(now);
  }
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NEAR(sent[0], 100.07, 1e-6);
  EXPECT_NEAR(sent[1], 101.07, 1e-6);
  EXPECT_NEAR(sent[2], 103.07, 1e-6);
  EXPECT_NEAR(sent[3], 107.07, 1e-6);
}

TEST_F(EngineTest, LookupsStopAskingOnceAnswered) {
  auto ignore = [](const auto&) {};
  ASSERT_TRUE(engine.resolve(7, "Office Laser", "_ipp._tcp.", "local.", ignore));
  ASSERT_TRUE(engine.addressInfo(7, "printer.local.", ignore));
  now = 100.07;
  auto first = engine.due();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(questionsOf(first[0].bytes).asked,
            (std::vector<std::pair<std::string, uint16_t>>{{R"(office\032laser._ipp._tcp.local)", ns_t_srv},
                                                          {R"(office\032laser._ipp._tcp.local)", ns_t_txt},
                                                          {"printer.local", ns_t_a},
                                                          {"printer.local", ns_t_aaaa}}));
  receive("printer.bin");
  now = 101.07;
  EXPECT_TRUE(engine.due().empty());
  EXPECT_FALSE(engine.nextDue());
}

// The printer's SRV record leaving: a goodbye, its time to live 0.
std::vector<uint8_t> srvGoodbye() {
  std::vector<uint8_t> bytes = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto name = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view label : parts) {
      bytes.push_back(static_cast<uint8_t>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
    }
    bytes.push_back(0);
  };
  name({"Office Laser", "_ipp", "_tcp", "local"});
  bytes.insert(bytes.end(), {0, 33, 0x80, 1, 0, 0, 0, 0, 0, 21, 0, 0, 0, 0, 2, 119});
  name({"printer", "local"});
  return bytes;
}

// A lookup asks no more once answered, and again at once when its answer
// goes away.
TEST_F(EngineTest, ALookupThatLosesItsAnswerAsksAgain) {
  auto ignore = [](const auto&) {};
  ASSERT_TRUE(engine.resolve(7, "Office Laser", "_ipp._tcp.", "local.", ignore));
  now = 100.07;
  ASSERT_EQ(engine.due().size(), 1u);
  receive("printer.bin");
  now = 101.07;
  EXPECT_TRUE(engine.due().empty());
  EXPECT_FALSE(engine.nextDue());
  engine.receive(srvGoodbye(), 7, "192.168.1.40", 5353);
  now = 102.07;
  engine.deliverPending();  // the goodbye's second is over
  ASSERT_TRUE(engine.nextDue());
  EXPECT_LE(*engine.nextDue(), now);
  const auto again = engine.due();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(questionsOf(again[0].bytes).asked,
            (std::vector<std::pair<std::string, uint16_t>>{{R"(office\032laser._ipp._tcp.local)", ns_t_srv}}));
}

// Two instances on one host look its addresses up twice; the link hears each
// question once, and a failed send reaches both lookups.
TEST_F(EngineTest, IdenticalQuestionsAreAskedOnce) {
  auto ignore = [](const auto&) {};
  ASSERT_TRUE(engine.addressInfo(7, "family-nas.local.", ignore));
  ASSERT_TRUE(engine.resolve(7, "Family NAS", "_smb._tcp.", "local.", ignore));
  ASSERT_TRUE(engine.addressInfo(7, "FAMILY-NAS.local.", ignore));
  now = 100.07;
  auto messages = engine.due();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(questionsOf(messages[0].bytes).asked,
            (std::vector<std::pair<std::string, uint16_t>>{{"family-nas.local", ns_t_a},
                                                          {"family-nas.local", ns_t_aaaa},
                                                          {R"(family\032nas._smb._tcp.local)", ns_t_srv},
                                                          {R"(family\032nas._smb._tcp.local)", ns_t_txt}}));
  EXPECT_EQ(messages[0].queries, (std::vector<uint64_t>{1, 3, 2}));
}

TEST_F(EngineTest, FailedSendsReachTheQueriesOfTheMessage) {
  std::vector<DnsSdStatus> statuses;
  ASSERT_TRUE(engine.browse(7, "_ipp._tcp", "local.",
                            [&](const BrowseReply& reply) { statuses.push_back(reply.status); }));
  ASSERT_TRUE(engine.addressInfo(7, "printer.local.",
                                 [&](const AddressReply& reply) { statuses.push_back(reply.status); }));
  now = 101;
  auto messages = engine.due();
  ASSERT_EQ(messages.size(), 1u);
  engine.sendFailed(messages[0], DnsSdStatus::policyDenied);
  EXPECT_EQ(statuses, (std::vector<DnsSdStatus>{DnsSdStatus::policyDenied, DnsSdStatus::policyDenied}));
}

class LegacyEngineTest : public EngineTest {
 protected:
  LegacyEngineTest() : EngineTest(true) {}
};

TEST_F(LegacyEngineTest, EachQuestionAsksAloneWithAnId) {
  auto ignore = [](const auto&) {};
  for (const char* type : {"_ipp._tcp", "_raop._tcp"}) ASSERT_TRUE(engine.browse(7, type, "local.", ignore));
  ASSERT_TRUE(engine.resolve(7, "Office Laser", "_ipp._tcp.", "local.", ignore));
  now = 101;
  auto messages = engine.due();
  ASSERT_EQ(messages.size(), 4u);
  for (const auto& message : messages) {
    EXPECT_LE(message.bytes.size(), 512u);
    EXPECT_EQ(message.queries.size(), 1u);
    EXPECT_EQ(questionsOf(message.bytes).asked.size(), 1u);
    EXPECT_NE(questionsOf(message.bytes).id, 0);
  }
  EXPECT_EQ(questionsOf(messages[3].bytes).asked[0].second, ns_t_txt);
}

TEST_F(LegacyEngineTest, IdenticalQuestionsAreAskedOnce) {
  auto ignore = [](const auto&) {};
  ASSERT_TRUE(engine.addressInfo(7, "family-nas.local.", ignore));
  ASSERT_TRUE(engine.addressInfo(7, "family-nas.local.", ignore));
  now = 101;
  auto messages = engine.due();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& message : messages) EXPECT_EQ(message.queries, (std::vector<uint64_t>{1, 2}));
}

TEST_F(LegacyEngineTest, ResolvesWithoutTheTxtRecordALegacyAnswerLeftOut) {
  browse("_ipp._tcp", true);
  receive("lab/mdns/printer-ptr-ipp-legacy-unicast.bin", "10.77.0.20");
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Printer _ipp._tcp. local."}));
  ASSERT_TRUE(engine.nextDue());
  EXPECT_LE(*engine.nextDue(), now + 0.5);
  now += 0.49;
  engine.deliverPending();
  EXPECT_EQ(log.size(), 1u);
  now += 0.01;
  engine.deliverPending();
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Printer _ipp._tcp. local.",
                                           "resolve office-printer.local. no TXT",
                                           "address 10.77.0.20", "address fd77:7:7::20"}));
  // The TXT record arriving after all is handed on too.
  receive("lab/mdns/printer-txt.bin", "10.77.0.20");
  ASSERT_GT(log.size(), 4u);
  EXPECT_EQ(log[4], "resolve office-printer.local. 637");
}

TEST_F(EngineTest, MulticastResolvesWaitForTheTxtRecord) {
  browse("_ipp._tcp", true);
  receive("lab/mdns/printer-ptr-ipp-legacy-unicast.bin", "10.77.0.20");
  now += 5;
  engine.deliverPending();
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Printer _ipp._tcp. local."}));
  receive("lab/mdns/printer-txt.bin", "10.77.0.20");
  EXPECT_EQ(log.size(), 4u);
}

class SmallEngineTest : public EngineTest {
 protected:
  SmallEngineTest()
      : EngineTest(false, Limits{.queries = 3, .instancesPerBrowse = 1, .addressesPerHost = 1,
                                 .cachedRecords = 2, .cachedBytes = 1 << 20}) {}
};

TEST_F(SmallEngineTest, TablesStayWithinTheirLimits) {
  browse("_ipp._tcp", true);
  browse("_rtsp._tcp", false);
  receive("printer.bin");
  // The resolve got the last free query; the address lookup found no room.
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Laser _ipp._tcp. local.",
                                           "resolve printer.local. 52", "no address lookup"}));
  EXPECT_EQ(engine.cachedRecords(), 2u);
  EXPECT_FALSE(engine.browse(7, "_ssh._tcp", "local.", [](const BrowseReply&) {}));
}

TEST_F(SmallEngineTest, OneInstancePerBrowseAndOneAddressPerHost) {
  log.clear();
  ASSERT_TRUE(engine.addressInfo(7, "printer.local.", [this](const AddressReply& reply) {
    log.push_back(text(reply));
  }));
  ASSERT_TRUE(engine.browse(7, "_ipp._tcp", "local.", [this](const BrowseReply& reply) {
    log.push_back(reply.instanceName);
  }));
  receive("printer.bin");
  receive("two-printers.bin");
  EXPECT_EQ(log, (std::vector<std::string>{"Office Laser", "192.168.1.40"}));
}

class ResponderLimitTest : public EngineTest {
 protected:
  ResponderLimitTest() : EngineTest(false, Limits{.instancesPerResponder = 1}) {}
};

TEST_F(ResponderLimitTest, OneResponderCannotUseUpTheInstancesOfEveryone) {
  browse("_ipp._tcp", false);
  browse("_raop._tcp", false);
  receive("printer.bin", "192.168.1.40");
  receive("two-printers.bin", "192.168.1.40");  // a second instance from the same responder
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Laser _ipp._tcp. local."}));
  receive("raop.bin", "192.168.1.41");
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Laser _ipp._tcp. local.",
                                           "add 0011223344AA@Living Room _raop._tcp. local."}));
}

class ByteShareTest : public EngineTest {
 protected:
  ByteShareTest() : EngineTest(false, Limits{.bytesPerResponder = 190, .countedResponders = 2}) {}
};

// A responder that has sent its share of bytes is not read again, not even
// into the cache; every other responder is read as before.
TEST_F(ByteShareTest, AResponderPastItsShareOfBytesIsNotRead) {
  browse("_ipp._tcp", false);
  browse("_raop._tcp", false);
  receive("printer.bin", "192.168.1.40");  // 190 bytes: its whole share, and read
  const std::size_t cached = engine.cachedRecords();
  receive("raop.bin", "192.168.1.40");
  EXPECT_EQ(engine.cachedRecords(), cached);
  EXPECT_EQ(engine.refusedResponders(), std::vector<std::string>{"192.168.1.40"});
  receive("raop.bin", "192.168.1.41");
  // Two responders are counted; a third is read with no count.
  receive("utf8-host.bin", "192.168.1.42");
  receive("escaped-host.bin", "192.168.1.42");
  EXPECT_EQ(log, (std::vector<std::string>{"add Office Laser _ipp._tcp. local.",
                                           "add 0011223344AA@Living Room _raop._tcp. local.",
                                           "add J\u00fcrgens Drucker _ipp._tcp. local.",
                                           "add Lab (1) _ipp._tcp. local."}));
  EXPECT_EQ(engine.refusedResponders(), std::vector<std::string>{"192.168.1.40"});
}

}  // namespace
}  // namespace veltrane::mdns
