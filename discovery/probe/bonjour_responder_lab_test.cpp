// The browser on the machine's own responder, in the lab: a responder of the
// scanner's own on a private system bus, against the hosts' responders; the
// choice of our own querier where that responder does not serve the link;
// and our own querier beside a responder that holds port 5353.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/net/file_descriptor.h"
#include "discovery/net/interfaces.h"
#include "discovery/probe/bonjour.h"
#include "discovery/probe/mdns_message.h"
#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/packet_capture.h"
#include "discovery/probe/probe_round.h"
#include "discovery/probe/testing/private_responder.h"
#include "tests/lab/lab_guard.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

LocalInterface labLink() {
  for (const LocalInterface& candidate : localInterfaces()) {
    if (candidate.id == lab::current().interfaceName) return candidate;
  }
  throw std::runtime_error("the lab's interface is not in the inventory");
}

using lab::PrivateResponder;

BonjourDiscovery::Found browseFor(BonjourDiscovery& browser, std::chrono::milliseconds window) {
  browser.start();
  std::this_thread::sleep_for(window);
  return browser.finish();
}

std::set<std::string> addressesOf(const AdvertisementSet& ads, const std::string& name, const std::string& service) {
  std::set<std::string> out;
  for (const Advertisement& ad : ads) {
    if (ad.name == name && ad.service == service) out.insert(ad.address);
  }
  return out;
}

TEST(BonjourResponderLab, FindsWhatOurOwnQuerierFinds) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  BonjourDiscovery ours(link, makeMdnsQuerier(link));
  const auto withoutResponder = browseFor(ours, 2500ms);
  ASSERT_FALSE(withoutResponder.advertisements.empty());

  PrivateResponder responder(link.id);
  ASSERT_EQ(responder.failure(), "");
  // It serves the link (given time, on a loaded machine); the browser then
  // chooses it within the usual budget.
  ASSERT_NE(makeResponderQuerier(link, 5.0), nullptr);
  BonjourDiscovery chosen(link);
  const auto withResponder = browseFor(chosen, 2500ms);
  EXPECT_FALSE(withResponder.denied);
  EXPECT_EQ(withResponder.advertisements, withoutResponder.advertisements) << responder.log();

  // A responder that knows the link under another name (one in another
  // network namespace) is not used.
  LocalInterface renamed = link;
  renamed.id = "lo";
  EXPECT_EQ(makeResponderQuerier(renamed), nullptr);

  // The host that publishes over IPv6 only.
  const lab::Host& nas = lab::current().host("nas");
  EXPECT_EQ(addressesOf(withResponder.advertisements, "Family NAS", "SMB file sharing"),
            std::set<std::string>{nas.ipv6});

  // What the responder holds now comes at once; the Speed figure is measured
  // by hand, this only checks that a short round still finds it all.
  BonjourDiscovery again(link);
  EXPECT_EQ(browseFor(again, 1500ms).advertisements, withResponder.advertisements);
}

// The responder or its bus going away mid-round ends that round's browsing;
// the next round uses our own querier.
TEST(BonjourResponderLab, AResponderThatGoesMidRoundEndsBrowsingCleanly) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  for (bool wholeBus : {false, true}) {
    PrivateResponder responder(link.id);
    ASSERT_EQ(responder.failure(), "");
    BonjourDiscovery browser(link);
    browser.start();
    std::this_thread::sleep_for(300ms);
    if (wholeBus) {
      responder.stopBus();
    } else {
      responder.stopResponder();
    }
    std::this_thread::sleep_for(1200ms);
    const auto found = browser.finish();
    EXPECT_FALSE(found.denied) << wholeBus;
    EXPECT_EQ(makeResponderQuerier(link), nullptr) << wholeBus;

    BonjourDiscovery next(link);
    const auto later = browseFor(next, 1500ms);
    EXPECT_FALSE(addressesOf(later.advertisements, "Office Printer", "IPP printing").empty()) << wholeBus;
  }
}

// A responder that does not serve the link for every family it has is passed
// over: the round browses through our own querier beside it, and finds what
// our querier finds alone. None of them is a denial of the network.
TEST(BonjourResponderLab, AResponderThatDoesNotServeTheLinkGivesWayToOurQuerier) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  BonjourDiscovery alone(link, makeMdnsQuerier(link));
  const auto ours = browseFor(alone, 2500ms);
  ASSERT_FALSE(ours.advertisements.empty());

  struct Case {
    const char* what;
    const char* allowInterfaces;
    bool ipv6;
    bool refuse;
    bool paused;
  };
  const std::vector<Case> cases = {
      {"limited to loopback", "lo", true, false, false},
      {"without IPv6", "", false, false, false},
      {"stopped with SIGSTOP", "", true, false, true},
      {"refused by the bus policy", "", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateResponder::Options options;
    options.allowInterfaces = c.allowInterfaces;
    options.ipv6 = c.ipv6;
    options.refuse = c.refuse;
    PrivateResponder responder(link.id, options);
    ASSERT_EQ(responder.failure(), "");
    if (c.paused) responder.pauseResponder();
    EXPECT_EQ(makeResponderQuerier(link), nullptr);
    // A quiet round, as a watch makes most of them; its window holds the
    // choice, and the rest is browsing.
    const DiscoveryResult round = discover(link, false);
    EXPECT_FALSE(round.accessDenied);
    EXPECT_EQ(round.advertisements, ours.advertisements) << responder.log();
  }
}

// A responder holding port 5353 during a round of our own querier keeps
// every unicast datagram sent to it, and the printer's long TXT record
// still arrives: we share the port at the group's address, and ask so that
// answers come by multicast.
TEST(MdnsQuerierLab, AResponderOnPort5353KeepsItsUnicastDatagrams) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  FileDescriptor standIn(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(standIn.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  ASSERT_EQ(bind(standIn.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

  PacketCapture capture(link.id);
  ASSERT_TRUE(capture.valid());
  BonjourDiscovery browser(link, makeMdnsQuerier(link));
  browser.start();
  // For about two seconds: long enough for the answers to come after a
  // responder's one-second pause between multicasts of a record, should the
  // last test's round have just had them.
  constexpr int sent = 40;
  const std::string script = "import socket, time\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "for i in range(" + std::to_string(sent) + "):\n"
                             "    s.sendto(b'unicast to the responder', ('" + lab::current().address + "', 5353))\n"
                             "    time.sleep(0.05)\n";
  EXPECT_EQ(lab::execInHost("printer", {"python3", "-c", script}), 0);
  const auto found = browser.finish();
  // Asked as a multicast querier (message id 0), not a legacy one.
  const SentPackets queries = capture.finish();
  ASSERT_FALSE(queries.mdns.empty());
  for (const std::string& query : queries.mdns) {
    ASSERT_GE(query.size(), 2u);
    EXPECT_EQ(query[0] | query[1], 0);
  }
  EXPECT_FALSE(addressesOf(found.advertisements, "Office Printer", "IPP printing").empty());
  for (const Advertisement& ad : found.advertisements) {
    if (ad.service == "IPP printing") {
      EXPECT_EQ(ad.model, "Laser Printer 2000") << ad.address;
    }
  }

  int received = 0;
  std::array<char, 512> buffer{};
  for (ssize_t n; (n = recv(standIn.get(), buffer.data(), buffer.size(), 0)) >= 0;) {
    if (std::string_view(buffer.data(), static_cast<std::size_t>(n)) == "unicast to the responder") ++received;
  }
  EXPECT_EQ(received, sent);
}

// Our querier's repeated questions carry the answers it already holds. The
// browse lasts until the second repeat (about 3.1 s after the start): a
// responder multicasts a record at most once a second, so right after another
// round's multicast answers the first repeat may come before any answer.
TEST(MdnsQuerierLab, RepeatedQueriesCarryTheirKnownAnswers) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  PacketCapture capture(link.id);
  ASSERT_TRUE(capture.valid());
  BonjourDiscovery browser(link, makeMdnsQuerier(link));
  browseFor(browser, 3500ms);
  const SentPackets sent = capture.finish();
  ASSERT_GE(sent.mdns.size(), 2u);

  const auto first = mdns::parseMessage(std::span(reinterpret_cast<const uint8_t*>(sent.mdns[0].data()),
                                                  sent.mdns[0].size()));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->records.empty());  // nothing known yet
  bool printerKnown = false;
  for (const std::string& payload : sent.mdns) {
    const auto query = mdns::parseMessage(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(query);
    EXPECT_FALSE(query->response);
    for (const mdns::ResourceRecord& known : query->records) {
      EXPECT_GT(known.ttl, 0u);
      if (known.type == mdns::RecordType::ptr &&
          mdns::presentationName(known.data) == R"(Office\032Printer._ipp._tcp.local)") {
        printerKnown = true;
      }
    }
  }
  EXPECT_TRUE(printerKnown);
}

}  // namespace
}  // namespace veltrane
