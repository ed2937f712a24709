// The browser's filtering and bookkeeping, driven through its callbacks by
// a querier that only records what it was asked.
#include "discovery/probe/bonjour.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "discovery/probe/mdns_engine.h"
#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/presence.h"
#include "discovery/probe/testing/engine_querier.h"

namespace veltrane {
namespace {

LocalInterface scannedLink() {
  LocalInterface link;
  link.id = "eth1";
  link.index = 7;
  link.ipv4 = {IPv4Network{*ipv4Value("192.168.1.20"), 0xffffff00}};
  IPv6Network v6;
  v6.address = *ipv6Bytes("fe80::20");
  v6.mask = *ipv6Bytes("ffff:ffff:ffff:ffff::");
  link.ipv6 = {v6};
  return link;
}

/// Runs everything inline and lets the test play the network.
class FakeQuerier final : public MdnsQuerier {
 public:
  struct Started {
    std::string kind;
    uint32_t interfaceIndex = 0;
    std::vector<std::string> arguments;
    BrowseHandler browse;
    ResolveHandler resolve;
    AddressHandler address;
    bool cancelled = false;
  };

  std::vector<Started> started;
  /// Outlives the querier, so a test can look after the browser is gone.
  std::shared_ptr<std::vector<uint64_t>> cancelOrder = std::make_shared<std::vector<uint64_t>>();
  /// What starting a query of each kind reports instead of success.
  std::map<std::string, DnsSdStatus> refuse;
  /// What fallingBehind says.
  bool behind = false;

  bool fallingBehind() const override { return behind; }

  void runSynchronously(const std::function<void()>& task) override { task(); }

  Expected<QueryRef, DnsSdStatus> browse(uint32_t interfaceIndex, std::string_view type,
                                         std::string_view domain, BrowseHandler handler) override {
    return record(Started{"browse", interfaceIndex, {std::string(type), std::string(domain)},
                          std::move(handler), {}, {}});
  }
  Expected<QueryRef, DnsSdStatus> resolve(uint32_t interfaceIndex, std::string_view name,
                                          std::string_view type, std::string_view domain,
                                          ResolveHandler handler) override {
    return record(Started{"resolve", interfaceIndex,
                          {std::string(name), std::string(type), std::string(domain)}, {},
                          std::move(handler), {}});
  }
  Expected<QueryRef, DnsSdStatus> addressInfo(uint32_t interfaceIndex, std::string_view hostName,
                                              AddressHandler handler) override {
    return record(Started{"address", interfaceIndex, {std::string(hostName)}, {}, {}, std::move(handler)});
  }

  std::vector<const Started*> of(const std::string& kind) const {
    std::vector<const Started*> found;
    for (const Started& query : started) {
      if (query.kind == kind && !query.cancelled) found.push_back(&query);
    }
    return found;
  }

 protected:
  void cancel(uint64_t id) override {
    started.at(id).cancelled = true;
    cancelOrder->push_back(id);
  }

 private:
  Expected<QueryRef, DnsSdStatus> record(Started query) {
    if (auto refused = refuse.find(query.kind); refused != refuse.end()) return unexpected(refused->second);
    started.push_back(std::move(query));
    return QueryRef(this, started.size() - 1);
  }
};

sockaddr_storage socketAddress(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') == std::string::npos) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
    std::memcpy(&storage, &v4, sizeof v4);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
    v6.sin6_scope_id = 7;
    std::memcpy(&storage, &v6, sizeof v6);
  }
  return storage;
}

std::string txt(std::initializer_list<std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    out.push_back(static_cast<char>(item.size()));
    out.append(item);
  }
  return out;
}

template <class Reply>
Reply withStatus(DnsSdStatus status) {
  Reply reply;
  reply.status = status;
  return reply;
}

class BonjourTest : public ::testing::Test {
 public:
  BonjourTest() {
    auto owned = std::make_unique<FakeQuerier>();
    fake = owned.get();
    browser = std::make_unique<BonjourDiscovery>(scannedLink(), std::move(owned));
  }

  // The browse query of one type, as `start` began it.
  const FakeQuerier::Started& browseOf(std::string_view type) {
    for (const auto* query : fake->of("browse")) {
      if (query->arguments[0] == type) return *query;
    }
    throw std::runtime_error("no browse of " + std::string(type));
  }

  void announce(std::string_view table, std::string instance, std::string type = "",
                std::string domain = "local.", uint32_t index = 7, bool add = true, std::string responder = "") {
    if (type.empty()) type = std::string(table) + ".";
    browseOf(table).browse(BrowseReply{DnsSdStatus::ok, add, index, instance, type, domain, responder});
  }

  void resolved(std::size_t which, std::optional<std::string> host, std::optional<std::string> record) {
    fake->of("resolve").at(which)->resolve(ResolveReply{DnsSdStatus::ok, 7, host, record});
  }

  void addressed(std::size_t which, const std::string& address, bool add = true) {
    fake->of("address").at(which)->address(AddressReply{DnsSdStatus::ok, add, socketAddress(address)});
  }

  // One instance all the way through to one address.
  void discover(std::string_view type, const std::string& instance, const std::string& record,
                const std::string& address = "192.168.1.40") {
    const std::size_t resolves = fake->of("resolve").size();
    const std::size_t lookups = fake->of("address").size();
    announce(type, instance);
    resolved(resolves, "printer.local.", record);
    addressed(lookups, address);
  }

  FakeQuerier* fake = nullptr;
  std::unique_ptr<BonjourDiscovery> browser;
};

TEST_F(BonjourTest, TheTableHasItsTwentyOneRowsInOrder) {
  const auto& rows = BonjourService::supported();
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0], (BonjourService{"_airplay._tcp", "AirPlay", "Media device"}));
  EXPECT_EQ(rows[5], (BonjourService{"_ipp._tcp", "IPP printing", "Printer"}));
  EXPECT_EQ(rows[11], (BonjourService{"_raop._tcp", "AirPlay audio", "Media device"}));
  EXPECT_EQ(rows[20], (BonjourService{"_workstation._tcp", "Workstation", "Computer"}));

  browser->start();
  const auto browses = fake->of("browse");
  ASSERT_EQ(browses.size(), 21u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(browses[i]->arguments, (std::vector<std::string>{rows[i].type, "local."}));
    EXPECT_EQ(browses[i]->interfaceIndex, 7u);
  }
}

TEST_F(BonjourTest, PrinterBecomesOneAdvertisement) {
  browser->start();
  announce("_ipp._tcp", "Office Laser");
  ASSERT_EQ(fake->of("resolve").size(), 1u);
  EXPECT_EQ(fake->of("resolve")[0]->arguments,
            (std::vector<std::string>{"Office Laser", "_ipp._tcp.", "local."}));
  resolved(0, "Printer-7.local.", txt({"txtvers=1", "ty=Laser Printer 2000"}));
  ASSERT_EQ(fake->of("address").size(), 1u);
  EXPECT_EQ(fake->of("address")[0]->arguments, (std::vector<std::string>{"Printer-7.local."}));
  addressed(0, "192.168.1.40");

  const auto found = browser->finish();
  EXPECT_FALSE(found.denied);
  EXPECT_EQ(found.advertisements,
            (AdvertisementSet{{"192.168.1.40", "Office Laser", "Printer-7.local", "Laser Printer 2000",
                               "Printer", "IPP printing", "Bonjour", "", ""}}));
}

TEST_F(BonjourTest, ModelComesFromTheTypesKeysInOrder) {
  struct Case {
    const char* type;
    std::string record;
    const char* model;
  };
  const std::vector<Case> cases = {
      {"_ipp._tcp", txt({"ty=Laser Printer 2000", "model=LP-2000 Pro"}), "LP-2000 Pro"},
      {"_ipp._tcp", txt({"model=2000", "ty=Laser Printer 2000"}), "Laser Printer 2000"},  // no letter
      {"_ipps._tcp", txt({"model=", "ty=Inkjet"}), "Inkjet"},                            // empty value
      {"_printer._tcp", txt({"model", "TY=Office Jet"}), "Office Jet"},  // no value; key case ignored
      {"_pdl-datastream._tcp", txt({"Model=  Jet\x01 9 "}), "Jet 9"},   // displayText
      {"_pdl-datastream._tcp", txt({"ty=1.0", "model=-"}), ""},
      {"_airplay._tcp", txt({"am=AppleTV5,3"}), "AppleTV5,3"},
      {"_raop._tcp", txt({"am=AudioAccessory5,1"}), "AudioAccessory5,1"},
      {"_companion-link._tcp", txt({"rpmd=MacBookPro18,3"}), "MacBookPro18,3"},
      {"_googlecast._tcp", txt({"md=Chromecast", "fn=Kitchen"}), "Chromecast"},
      {"_ssh._tcp", txt({"ty=Laser Printer 2000"}), ""},  // only "model" for other types
      {"_hap._tcp", txt({"model=Bridge\xff"}), "Bridge\xef\xbf\xbd"},  // invalid UTF-8 replaced
  };
  browser->start();
  std::size_t n = 0;
  for (const Case& c : cases) discover(c.type, "Instance " + std::to_string(n++), c.record);
  const auto found = browser->finish();
  ASSERT_EQ(found.advertisements.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "Instance " + std::to_string(i);
    auto ad = std::find_if(found.advertisements.begin(), found.advertisements.end(),
                           [&](const Advertisement& a) { return a.name == name; });
    ASSERT_NE(ad, found.advertisements.end());
    EXPECT_EQ(ad->model, cases[i].model) << cases[i].type << " " << i;
  }
}

TEST_F(BonjourTest, RaopNamesLoseTheirHardwarePrefix) {
  struct Case {
    const char* type;
    const char* instance;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"_raop._tcp", "0011223344AA@Living Room", "Living Room"},
      {"_raop._tcp", "@Kitchen", "@Kitchen"},
      {"_raop._tcp", "Study@", "Study@"},
      {"_raop._tcp", "AA@Hall@2", "Hall@2"},
      {"_raop._tcp", "BB@@Porch", "@Porch"},
      {"_raop._tcp", "CC@ \tAttic\x01 ", "Attic"},
      {"_airplay._tcp", "0011223344AA@Den", "0011223344AA@Den"},
      {"_ipp._tcp", " Office\x7f Laser ", "Office Laser"},
  };
  browser->start();
  for (const Case& c : cases) discover(c.type, c.instance, txt({}));
  std::set<std::string> names;
  for (const Advertisement& ad : browser->finish().advertisements) names.insert(ad.name);
  std::set<std::string> expected;
  for (const Case& c : cases) expected.insert(c.name);
  EXPECT_EQ(names, expected);
}

TEST_F(BonjourTest, BrowseAnswersOutsideTheRulesAreIgnored) {
  browser->start();
  announce("_ipp._tcp", "Other domain", "", "example.com.");
  announce("_ipp._tcp", "Other interface", "", "local.", 3);
  announce("_ipp._tcp", "Wrong case", "_IPP._tcp.");
  announce("_ipp._tcp", "Removed", "", "local.", 7, false);
  browseOf("_ipp._tcp").browse(BrowseReply{DnsSdStatus::failed, true, 7, "Error", "_ipp._tcp.", "local.", ""});
  EXPECT_TRUE(fake->of("resolve").empty());

  announce("_ipp._tcp", "Upper-case domain", "", "LOCAL.");
  announce("_ipp._tcp", "No final dot", "_ipp._tcp", "local.");
  announce("_ssh._tcp", "Upper-case domain");  // the same name under another type
  EXPECT_EQ(fake->of("resolve").size(), 3u);
  EXPECT_FALSE(browser->finish().denied);
}

TEST_F(BonjourTest, EachInstanceIsResolvedOnce) {
  browser->start();
  announce("_ipp._tcp", "Office Laser");
  announce("_ipp._tcp", "Office Laser");
  announce("_ipp._tcp", "Office Laser", "_ipp._tcp");
  EXPECT_EQ(fake->of("resolve").size(), 1u);
}

// The browser's bounds, which hold whichever DNS-SD client answers: each row
// names one and plays a host that meets it.
TEST_F(BonjourTest, EachLimitHoldsForAnyClient) {
  struct Row {
    const char* limit;
    std::function<void(BonjourTest&)> act;
    /// Lookups started by the end, and advertisements found.
    std::size_t resolves;
    std::size_t lookups;
    std::size_t advertisements;
  };
  // `count` instances of `type` on `host`, each resolved at once.
  auto instances = [](BonjourTest& t, const std::string& type, const std::string& host, int count,
                      const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      const std::size_t resolves = t.fake->of("resolve").size();
      t.announce(type, prefix + std::to_string(i));
      if (t.fake->of("resolve").size() > resolves) t.resolved(resolves, host, txt({}));
    }
  };
  const std::size_t share = dnsSdLimits::instancesPerResponder;
  const std::vector<Row> rows = {
      {"instances per responder: one host's 200 instances, then another host's",
       [&](BonjourTest& t) {
         instances(t, "_ipp._tcp", "crowd.local.", 200, "Crowd ");
         instances(t, "_ipp._tcp", "printer.local.", 1, "Office Laser ");
       },
       201, share + 1, 0},
      {"instances per responder: host names compare without regard to case",
       [&](BonjourTest& t) {
         instances(t, "_ipp._tcp", "crowd.local.", 20, "Crowd ");
         instances(t, "_ssh._tcp", "CROWD.local.", 20, "Shell ");
       },
       40, share, 0},
      {"instances looked up per round: 192 of known senders, however many resolve",
       [&](BonjourTest& t) {
         const auto announce = [&](int i) {
           t.announce("_ssh._tcp", "host " + std::to_string(i), "", "local.", 7, true, "192.168.1.99");
         };
         for (int i = 0; i < 210; ++i) announce(i);
         for (int i = 0; i < 210; ++i) t.resolved(i, "host" + std::to_string(i / 30) + ".local.", txt({}));
         announce(210);  // not resolved any more
       },
       210, 192, 0},
      {"instances kept per round: 192 of senders the client does not tell, chosen at the end",
       [&](BonjourTest& t) {
         for (int i = 0; i < 210; ++i) {
           t.announce("_ssh._tcp", "host " + std::to_string(i));
           t.resolved(i, "host" + std::to_string(i / 30) + ".local.", txt({}));
           t.addressed(i, "192.168.1." + std::to_string(i + 30));
         }
       },
       210, 210, 192},
      {"instances that never resolve keep no one else from being looked up",
       [&](BonjourTest& t) {
         for (int i = 0; i < 300; ++i) t.announce("_ipp._tcp", "Pointer only " + std::to_string(i));
         instances(t, "_ipp._tcp", "printer.local.", 1, "Office Laser ");
       },
       301, 1, 0},
      {"instances resolved per round: 1024",
       [&](BonjourTest& t) {
         for (int i = 0; i < 1100; ++i) t.announce("_ipp._tcp", "Pointer only " + std::to_string(i));
       },
       1024, 0, 0},
      {"addresses per host: the 33rd address of a host gives no record",
       [&](BonjourTest& t) {
         instances(t, "_ipp._tcp", "printer.local.", 1, "Office Laser ");
         for (int i = 0; i < 40; ++i) t.addressed(0, "fe80::1:" + std::to_string(i + 1));
         t.addressed(0, "fe80::1:1");  // one it gave before still counts once
       },
       1, 1, dnsSdLimits::addressesPerHost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    auto owned = std::make_unique<FakeQuerier>();
    fake = owned.get();
    browser = std::make_unique<BonjourDiscovery>(scannedLink(), std::move(owned));
    browser->start();
    row.act(*this);
    EXPECT_EQ(fake->of("resolve").size(), row.resolves);
    EXPECT_EQ(fake->of("address").size(), row.lookups);
    EXPECT_EQ(browser->finish().advertisements.size(), row.advertisements);
  }
}

// When the 192 look-ups are taken, an instance of a responder that is present
// takes the place of the latest one of a responder that is not, and one of a
// responder that is not present yet waits until it is.
TEST_F(BonjourTest, PresentRespondersComeFirstWhenTheLookUpsAreTaken) {
  auto board = std::make_shared<PresenceBoard>();
  board->markPresent("192.168.1.40");
  browser->watchPresence(board);
  browser->start();
  const auto started = [&](const std::string& kind, const std::string& argument) -> const FakeQuerier::Started* {
    for (const auto* query : fake->of(kind)) {
      if (query->arguments[0] == argument) return query;
    }
    return nullptr;
  };
  const auto resolve = [&](const std::string& instance, const std::string& host) {
    const FakeQuerier::Started* query = started("resolve", instance);
    ASSERT_NE(query, nullptr) << instance;
    query->resolve(ResolveReply{DnsSdStatus::ok, 7, host, txt({})});
  };
  // A sender nobody vouches for takes every look-up, 30 instances a host.
  for (int i = 0; i < 192; ++i) {
    const std::string instance = "forged " + std::to_string(i);
    announce("_ssh._tcp", instance, "", "local.", 7, true, "192.168.1.99");
    resolve(instance, "forged" + std::to_string(i / 30) + ".local.");
  }
  ASSERT_EQ(fake->of("address").size(), 192u);
  // The latest of them already has an address.
  addressed(191, "192.168.1.99");
  // More of it wait before they are even resolved.
  announce("_ssh._tcp", "forged 192", "", "local.", 7, true, "192.168.1.99");
  EXPECT_EQ(started("resolve", "forged 192"), nullptr);

  announce("_ipp._tcp", "Office Laser", "", "local.", 7, true, "192.168.1.40");
  resolve("Office Laser", "printer.local.");
  EXPECT_NE(started("address", "printer.local."), nullptr);
  EXPECT_EQ(started("resolve", "forged 191"), nullptr);
  EXPECT_EQ(fake->of("address").size(), 192u);

  announce("_ipp._tcp", "Hall Inkjet", "", "local.", 7, true, "fe80::41");
  announce("_ipp._tcp", "Nobody Knows", "", "local.", 7, true, "");
  EXPECT_EQ(started("resolve", "Hall Inkjet"), nullptr);
  board->markPresent("fe80::41");
  browser->presenceChanged();
  resolve("Hall Inkjet", "inkjet.local.");
  EXPECT_NE(started("address", "inkjet.local."), nullptr);
  EXPECT_EQ(started("resolve", "forged 190"), nullptr);
  // One whose sender is not told takes none of the 192: it meets the limit
  // when the round ends.
  EXPECT_NE(started("resolve", "Nobody Knows"), nullptr);
  EXPECT_EQ(fake->of("address").size(), 192u);

  // The responders and the address heard go to the board, to be nudged.
  EXPECT_EQ(board->takeLearnt(), (std::vector<std::string>{"192.168.1.99", "192.168.1.40", "fe80::41"}));
  // What the instance sent back to wait had found is gone with it.
  EXPECT_TRUE(browser->finish().advertisements.empty());
}

// Where the client does not tell who sent an instance (the machine's
// responder), the round's 192 are chosen when it ends: instances at an
// address present on the link first.
TEST_F(BonjourTest, InstancesOfUntoldSendersAtPresentAddressesAreKeptFirst) {
  auto board = std::make_shared<PresenceBoard>();
  browser->watchPresence(board);
  browser->start();
  for (int i = 0; i < 200; ++i) {
    announce("_ssh._tcp", "forged " + std::to_string(i));
    resolved(i, "forged" + std::to_string(i / 30) + ".local.", txt({}));
    addressed(i, "192.168.1.99");
  }
  announce("_ipp._tcp", "Office Laser");
  resolved(200, "printer.local.", txt({}));
  addressed(200, "192.168.1.40");
  board->markPresent("192.168.1.40");
  const auto found = browser->finish();
  EXPECT_EQ(found.advertisements.size(), 192u);
  EXPECT_TRUE(std::any_of(found.advertisements.begin(), found.advertisements.end(),
                          [](const Advertisement& a) { return a.name == "Office Laser"; }));
}

// A host's share of look-ups goes to present responders first as well: a
// sender nobody vouches for cannot use up the share of a present device's
// host by naming it as its target.
TEST_F(BonjourTest, APresentRespondersHostShareIsItsOwn) {
  auto board = std::make_shared<PresenceBoard>();
  board->markPresent("192.168.1.40");
  browser->watchPresence(board);
  browser->start();
  const std::size_t share = dnsSdLimits::instancesPerResponder;
  for (std::size_t i = 0; i < share; ++i) {
    announce("_ssh._tcp", "forged " + std::to_string(i), "", "local.", 7, true, "192.168.1.99");
    resolved(i, "printer.local.", txt({}));
  }
  ASSERT_EQ(fake->of("address").size(), share);
  announce("_ipp._tcp", "Office Laser", "", "local.", 7, true, "192.168.1.40");
  resolved(share, "printer.local.", txt({"ty=Laser"}));
  ASSERT_EQ(fake->of("address").size(), share);
  addressed(share - 1, "192.168.1.40");
  const auto found = browser->finish();
  ASSERT_EQ(found.advertisements.size(), 1u);
  EXPECT_EQ(found.advertisements.begin()->name, "Office Laser");
}

TEST_F(BonjourTest, AFailedResolveStartIsNotRetried) {
  browser->start();
  fake->refuse["resolve"] = DnsSdStatus::failed;
  announce("_ipp._tcp", "Office Laser");
  fake->refuse.clear();
  announce("_ipp._tcp", "Office Laser");
  EXPECT_TRUE(fake->of("resolve").empty());
  EXPECT_FALSE(browser->finish().denied);
}

TEST_F(BonjourTest, OnlyTheFirstLocalHostOfAnInstanceIsLookedUp) {
  browser->start();
  announce("_ipp._tcp", "Office Laser");
  resolved(0, std::nullopt, txt({"ty=Jet"}));
  resolved(0, "printer.example.com.", txt({"ty=Jet"}));  // wide-area host
  resolved(0, "printer.local", txt({"ty=Jet"}));         // no final dot
  EXPECT_TRUE(fake->of("address").empty());
  resolved(0, "PRINTER.LOCAL.", std::nullopt);
  resolved(0, "second.local.", txt({"ty=Jet"}));
  ASSERT_EQ(fake->of("address").size(), 1u);
  EXPECT_EQ(fake->of("address")[0]->arguments[0], "PRINTER.LOCAL.");
  addressed(0, "192.168.1.40");
  const auto found = browser->finish();
  ASSERT_EQ(found.advertisements.size(), 1u);
  EXPECT_EQ(found.advertisements.begin()->host, "PRINTER.LOCAL");
  EXPECT_EQ(found.advertisements.begin()->model, "");
}

// A host target in presentation form, as either DNS-SD client hands it over,
// becomes the name its labels spell.
TEST(BonjourHostNames, EscapesInTheHostTargetAreUndone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(J\195\188rgen-Drucker.local.)", "J\u00fcrgen-Drucker.local"},
      {R"(host\(1\).local.)", "host(1).local"},
      {R"(host\0401.local.)", "host(1.local"},
      {R"(bad\255byte.LOCAL.)", "bad\ufffdbyte.LOCAL"},
      {R"(tab\009name.local.)", "tabname.local"},  // control characters go
  };
  for (const auto& [target, host] : cases) {
    auto owned = std::make_unique<FakeQuerier>();
    FakeQuerier* fake = owned.get();
    BonjourDiscovery browser(scannedLink(), std::move(owned));
    browser.start();
    for (const auto* query : fake->of("browse")) {
      if (query->arguments[0] != "_ipp._tcp") continue;
      query->browse(BrowseReply{DnsSdStatus::ok, true, 7, "Office Laser", "_ipp._tcp.", "local.", ""});
    }
    ASSERT_EQ(fake->of("resolve").size(), 1u) << target;
    fake->of("resolve")[0]->resolve(ResolveReply{DnsSdStatus::ok, 7, target, txt({"ty=Jet"})});
    ASSERT_EQ(fake->of("address").size(), 1u) << target;
    EXPECT_EQ(fake->of("address")[0]->arguments[0], target);  // looked up as received
    fake->of("address")[0]->address(AddressReply{DnsSdStatus::ok, true, socketAddress("192.168.1.40")});
    const auto found = browser.finish();
    ASSERT_EQ(found.advertisements.size(), 1u) << target;
    EXPECT_EQ(found.advertisements.begin()->host, host) << target;
  }
}

TEST_F(BonjourTest, OneAdvertisementPerAddressOnTheLink) {
  browser->start();
  announce("_ipp._tcp", "Office Laser");
  resolved(0, "printer.local.", txt({"ty=Jet"}));
  for (const char* address : {"192.168.1.40", "fe80::1:40", "192.168.1.40", "10.0.0.7", "192.168.1.255",
                              "2001:db8::40", "ff02::1"}) {
    addressed(0, address);
  }
  addressed(0, "192.168.1.41", false);  // a removal
  fake->of("address")[0]->address(AddressReply{DnsSdStatus::ok, true, std::nullopt});
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  fake->of("address")[0]->address(AddressReply{DnsSdStatus::ok, true, unix});

  const auto found = browser->finish();
  const Advertisement v4{"192.168.1.40", "Office Laser", "printer.local", "Jet",
                         "Printer",      "IPP printing", "Bonjour",       "",  ""};
  Advertisement v6 = v4;
  v6.address = "fe80::1:40";
  EXPECT_EQ(found.advertisements, (AdvertisementSet{v4, v6}));
}

TEST_F(BonjourTest, DenialFromAnyStepIsReported) {
  struct Case {
    const char* what;
    std::function<void(BonjourTest&)> act;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"browse start", [](BonjourTest& t) { t.fake->refuse["browse"] = DnsSdStatus::policyDenied; }, true},
      {"browse start failing otherwise",
       [](BonjourTest& t) { t.fake->refuse["browse"] = DnsSdStatus::failed; }, false},
      {"browse answer",
       [](BonjourTest& t) {
         t.browseOf("_hap._tcp").browse(withStatus<BrowseReply>(DnsSdStatus::policyDenied));
       },
       true},
      {"resolve start",
       [](BonjourTest& t) {
         t.fake->refuse["resolve"] = DnsSdStatus::policyDenied;
         t.announce("_ipp._tcp", "Office Laser");
       },
       true},
      {"resolve answer",
       [](BonjourTest& t) {
         t.announce("_ipp._tcp", "Office Laser");
         t.fake->of("resolve")[0]->resolve(withStatus<ResolveReply>(DnsSdStatus::policyDenied));
       },
       true},
      {"address start",
       [](BonjourTest& t) {
         t.fake->refuse["address"] = DnsSdStatus::policyDenied;
         t.announce("_ipp._tcp", "Office Laser");
         t.resolved(0, "printer.local.", txt({}));
       },
       true},
      {"address answer",
       [](BonjourTest& t) {
         t.announce("_ipp._tcp", "Office Laser");
         t.resolved(0, "printer.local.", txt({}));
         t.fake->of("address")[0]->address(withStatus<AddressReply>(DnsSdStatus::policyDenied));
       },
       true},
  };
  for (const Case& c : cases) {
    auto owned = std::make_unique<FakeQuerier>();
    fake = owned.get();
    browser = std::make_unique<BonjourDiscovery>(scannedLink(), std::move(owned));
    if (std::string(c.what).starts_with("browse start")) c.act(*this);
    browser->start();
    if (!std::string(c.what).starts_with("browse start")) c.act(*this);
    const auto found = browser->finish();
    EXPECT_EQ(found.denied, c.denied) << c.what;
    EXPECT_TRUE(found.advertisements.empty()) << c.what;
  }
}

TEST_F(BonjourTest, BrowsingGoesOnAfterADenial) {
  browser->start();
  browseOf("_airplay._tcp").browse(withStatus<BrowseReply>(DnsSdStatus::policyDenied));
  discover("_ipp._tcp", "Office Laser", txt({}));
  const auto found = browser->finish();
  EXPECT_TRUE(found.denied);
  EXPECT_EQ(found.advertisements.size(), 1u);
}

TEST_F(BonjourTest, FinishCancelsEveryQueryNewestFirst) {
  browser->start();
  announce("_ipp._tcp", "Office Laser");
  resolved(0, "printer.local.", txt({}));
  const std::size_t total = fake->started.size();
  ASSERT_EQ(total, 23u);
  auto cancelled = fake->cancelOrder;
  browser->finish();  // the querier goes with it
  std::vector<uint64_t> expected;
  for (std::size_t i = total; i-- > 0;) expected.push_back(i);
  EXPECT_EQ(*cancelled, expected);
}

TEST(BonjourCaptures, TheLabsAnswersBecomeTheseAdvertisements) {
  LocalInterface link = scannedLink();
  link.ipv4 = {IPv4Network{*ipv4Value("10.77.0.10"), 0xffffff00}};
  link.ipv6[0].address = *ipv6Bytes("fd77:7:7::10");
  auto owned = std::make_unique<EngineQuerier>(link);
  EngineQuerier* querier = owned.get();
  BonjourDiscovery browser(link, std::move(owned));
  browser.start();

  const std::vector<std::pair<const char*, const char*>> captures = {
      {"printer-ptr-ipp", "10.77.0.20"},         {"printer-ptr-printer", "10.77.0.20"},
      {"tv-ptr-airplay", "10.77.0.21"},          {"tv-ptr-raop", "10.77.0.21"},
      {"mac-ptr-companion-link", "10.77.0.22"},  {"mac-ptr-device-info", "10.77.0.22"},
      {"mac-ptr-ssh", "10.77.0.22"},             {"smarthome-ptr-hap", "10.77.0.23"},
      {"nas-ptr-smb-ipv6", "fe80::211:32ff:fe0a:b0c"}, {"stray-ptr-rfb", "10.77.1.50"},
  };
  for (const auto& capture : captures) {
    const char* name = capture.first;
    const char* sender = capture.second;
    std::ifstream file(std::string(VELTRANE_FIXTURES) + "/lab/mdns/" + name + ".bin", std::ios::binary);
    ASSERT_TRUE(file) << name;
    const std::vector<uint8_t> datagram{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    querier->runSynchronously([&, from = sender] { querier->engine.receive(datagram, 7, from, 5353); });
  }

  struct Wanted {
    std::vector<std::string> addresses;
    const char* name;
    const char* host;
    const char* model;
    const char* kind;
    const char* service;
  };
  const std::vector<Wanted> expected = {
      {{"10.77.0.20", "fd77:7:7::20"}, "Office Printer", "office-printer.local", "Laser Printer 2000",
       "Printer", "IPP printing"},
      {{"10.77.0.20", "fd77:7:7::20"}, "Office Printer", "office-printer.local", "LP-2000 Series",
       "Printer", "LPD printing"},
      {{"10.77.0.21", "fd77:7:7::21"}, "Living Room", "Living-Room.local", "AppleTV6,2", "Media device",
       "AirPlay"},
      {{"10.77.0.21", "fd77:7:7::21"}, "Living Room", "Living-Room.local", "AppleTV6,2", "Media device",
       "AirPlay audio"},
      {{"10.77.0.22", "fd77:7:7::22"}, "Office\u2019s MacBook Pro", "Office-MBP.local", "MacBookPro18,3",
       "Apple device", "Apple Continuity"},
      {{"10.77.0.22", "fd77:7:7::22"}, "Office\u2019s MacBook Pro", "Office-MBP.local", "MacBookPro18,3",
       "", "Device information"},
      {{"10.77.0.22", "fd77:7:7::22"}, "Office\u2019s MacBook Pro", "Office-MBP.local", "", "",
       "Remote Login"},
      // "md=" is not a model key of _hap._tcp.
      {{"10.77.0.23", "fd77:7:7::23"}, "Hallway Thermostat", "Hallway-Thermostat.local", "",
       "Smart home device", "HomeKit"},
      {{"fd77:7:7::24"}, "Family NAS", "family-nas.local", "", "", "SMB file sharing"},
  };
  AdvertisementSet wanted;
  for (const Wanted& e : expected) {
    for (const std::string& address : e.addresses) {
      wanted.insert(Advertisement{address, e.name, e.host, e.model, e.kind, e.service, "Bonjour", "", ""});
    }
  }
  EXPECT_EQ(browser.finish().advertisements, wanted);
}

// Host names come from the SRV target's labels, not from its escaped
// presentation form.
TEST(BonjourCaptures, HostNamesAreReadableText) {
  struct Case {
    const char* fixture;
    const char* address;
    const char* name;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"utf8-host", "192.168.1.41", "J\u00fcrgens Drucker", "J\u00fcrgen-Drucker.local"},
      // 0xE9 alone is not UTF-8 and becomes the replacement character.
      {"escaped-host", "192.168.1.42", "Lab (1)", "host(1)\ufffd.local"},
  };
  for (const Case& c : cases) {
    auto owned = std::make_unique<EngineQuerier>(scannedLink());
    EngineQuerier* querier = owned.get();
    BonjourDiscovery browser(scannedLink(), std::move(owned));
    browser.start();
    std::ifstream file(std::string(VELTRANE_FIXTURES) + "/mdns/" + c.fixture + ".bin", std::ios::binary);
    ASSERT_TRUE(file) << c.fixture;
    const std::vector<uint8_t> datagram{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    querier->runSynchronously([&] { querier->engine.receive(datagram, 7, c.address, 5353); });
    const AdvertisementSet wanted = {
        Advertisement{c.address, c.name, c.host, "Laser", "Printer", "IPP printing", "Bonjour", "", ""}};
    EXPECT_EQ(browser.finish().advertisements, wanted) << c.fixture;
  }
}

// A client that falls behind hands over to the fallback once: what it found
// at an address stays, every query of it ends, and the rest is looked up
// again through the fallback.
TEST(BonjourFallback, TheFallbackTakesOverFromAClientThatFallsBehind) {
  auto owned = std::make_unique<FakeQuerier>();
  FakeQuerier* first = owned.get();
  auto firstCancelled = first->cancelOrder;
  FakeQuerier* second = nullptr;
  int made = 0;
  BonjourDiscovery browser(scannedLink(), std::move(owned), [&] {
    ++made;
    auto next = std::make_unique<FakeQuerier>();
    second = next.get();
    second->behind = true;  // taken over once only, however it fares
    return next;
  });
  auto browseOf = [](FakeQuerier& querier, std::string_view type) -> const FakeQuerier::Started& {
    for (const auto* query : querier.of("browse")) {
      if (query->arguments[0] == type) return *query;
    }
    throw std::runtime_error("no browse of " + std::string(type));
  };
  auto announce = [&](FakeQuerier& querier, const std::string& instance) {
    browseOf(querier, "_ipp._tcp").browse(BrowseReply{DnsSdStatus::ok, true, 7, instance, "_ipp._tcp.", "local.", ""});
  };
  browser.start();
  browser.fallBackIfBehind();
  EXPECT_EQ(made, 0);
  announce(*first, "Office Laser");
  announce(*first, "Hall Inkjet");
  first->of("resolve").at(0)->resolve(ResolveReply{DnsSdStatus::ok, 7, "printer.local.", txt({})});
  first->of("address").at(0)->address(AddressReply{DnsSdStatus::ok, true, socketAddress("192.168.1.40")});
  first->of("resolve").at(1)->resolve(ResolveReply{DnsSdStatus::ok, 7, "inkjet.local.", txt({})});
  const std::size_t started = first->started.size();

  first->behind = true;
  browser.fallBackIfBehind();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(firstCancelled->size(), started);  // the first client is gone, every query of it ended
  ASSERT_EQ(second->of("browse").size(), 21u);
  announce(*second, "Office Laser");  // found already
  announce(*second, "Hall Inkjet");
  ASSERT_EQ(second->of("resolve").size(), 1u);
  EXPECT_EQ(second->of("resolve")[0]->arguments, (std::vector<std::string>{"Hall Inkjet", "_ipp._tcp.", "local."}));
  second->of("resolve")[0]->resolve(ResolveReply{DnsSdStatus::ok, 7, "inkjet.local.", txt({})});
  second->of("address").at(0)->address(AddressReply{DnsSdStatus::ok, true, socketAddress("192.168.1.41")});
  browser.fallBackIfBehind();
  EXPECT_EQ(made, 1);

  std::set<std::string> found;
  for (const Advertisement& a : browser.finish().advertisements) found.insert(a.name + " " + a.address);
  EXPECT_EQ(found, (std::set<std::string>{"Office Laser 192.168.1.40", "Hall Inkjet 192.168.1.41"}));
}

TEST(BonjourDiscoveryLifetime, DestroyedWithoutFinishCancelsEverything) {
  auto owned = std::make_unique<FakeQuerier>();
  auto cancelled = owned->cancelOrder;
  {
    BonjourDiscovery browser(scannedLink(), std::move(owned));
    browser.start();
  }
  EXPECT_EQ(cancelled->size(), 21u);
}

}  // namespace
}  // namespace veltrane
