// The browser on the machine's own responder, in the lab: a responder of the
// scanner's own on a private system bus, against the hosts' responders; and
// our own querier beside a responder that holds port 5353.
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
  ASSERT_NE(makeResponderQuerier(link), nullptr);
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

TEST(BonjourResponderLab, ARefusalByTheBusPolicyIsADenial) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  PrivateResponder responder(link.id, true);
  ASSERT_EQ(responder.failure(), "");
  BonjourDiscovery browser(link);
  const auto found = browseFor(browser, 1000ms);
  EXPECT_TRUE(found.denied);
  EXPECT_TRUE(found.advertisements.empty());
}

// A responder holding port 5353 during a round of our own querier keeps
// every unicast datagram sent to it: we ask from an ephemeral port.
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

  BonjourDiscovery browser(link, makeMdnsQuerier(link));
  browser.start();
  constexpr int sent = 28;
  const std::string script = "import socket, time\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "for i in range(" + std::to_string(sent) + "):\n"
                             "    s.sendto(b'unicast to the responder', ('" + lab::current().address + "', 5353))\n"
                             "    time.sleep(0.04)\n";
  EXPECT_EQ(lab::execInHost("printer", {"python3", "-c", script}), 0);
  const auto found = browser.finish();
  EXPECT_FALSE(addressesOf(found.advertisements, "Office Printer", "IPP printing").empty());

  int received = 0;
  std::array<char, 512> buffer{};
  for (ssize_t n; (n = recv(standIn.get(), buffer.data(), buffer.size(), 0)) >= 0;) {
    if (std::string_view(buffer.data(), static_cast<std::size_t>(n)) == "unicast to the responder") ++received;
  }
  EXPECT_EQ(received, sent);
}

// Our querier's repeated questions carry the answers it already holds.
TEST(MdnsQuerierLab, RepeatedQueriesCarryTheirKnownAnswers) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  PacketCapture capture(link.id);
  ASSERT_TRUE(capture.valid());
  BonjourDiscovery browser(link, makeMdnsQuerier(link));
  browseFor(browser, 2500ms);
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
