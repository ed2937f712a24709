// The probe round on a link of network namespaces that each test builds for
// itself: the scanner is the test's private namespace, a switch and every host
// are namespaces of their own joined by veth pairs. Nothing leaves them.
#include <arpa/inet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/net/interfaces.h"
#include "discovery/net/lab_namespace.h"
#include "discovery/net/neighbors.h"
#include "discovery/probe/packet_capture.h"
#include "discovery/probe/probe_round.h"
#include "discovery/probe/testing/multicast_responder.h"

namespace veltrane {
namespace {

using lab::LabRun;

#define EXPECT_LAB_RAN(run)                                                   \
  if ((run).outcome == LabRun::Outcome::skipped) GTEST_SKIP() << (run).text; \
  ASSERT_EQ((run).outcome, LabRun::Outcome::ran) << (run).text

/// A switch, the scanner's cards on it and hosts, each host a namespace.
class Link {
 public:
  Link() {
    switch_.ip("link add br0 type bridge forward_delay 0 stp_state 0 mcast_snooping 0");
    switch_.ip("link set br0 up");
  }
  ~Link() {
    for (pid_t peer : peers_) {
      ::kill(peer, SIGKILL);
      ::waitpid(peer, nullptr, 0);
    }
  }

  /// A card of the scanner, this namespace, with one address.
  void card(const std::string& name, const std::string& mac, const std::string& address) {
    const std::string port = plug();
    lab::ip("link add " + name + " address " + mac + " type veth peer name " + port);
    attach(port);
    lab::ip("addr add " + address + " dev " + name);
    lab::ip("link set " + name + " up");
  }

  /// A host with one card, eth0, and these addresses on it.
  lab::HeldNamespace& host(const std::string& mac, const std::vector<std::string>& addresses) {
    lab::HeldNamespace& host = *hosts_.emplace_back(std::make_unique<lab::HeldNamespace>());
    // Addresses work at once, and the host says nothing unasked.
    host.sysctl("ipv6/conf/default/accept_dad", "0");
    host.sysctl("ipv6/conf/default/addr_gen_mode", "1");
    host.sysctl("ipv6/conf/default/router_solicitations", "0");
    const std::string port = plug();
    lab::ip("link add " + port + " type veth peer name eth0 address " + mac + " netns " +
            std::to_string(host.pid()));
    attach(port);
    host.ip("link set lo up");
    for (const std::string& address : addresses) host.ip("addr add " + address + " dev eth0");
    host.ip("link set eth0 up");
    return host;
  }

  /// Answers the round's search and Probe from inside `host`.
  void respond(const lab::HeldNamespace& host, std::vector<Reply> ssdp, std::vector<Reply> ws = {}) {
    peers_.push_back(host.spawn([ssdp = std::move(ssdp), ws = std::move(ws)] {
      Responder responder;
      responder.interfaceName = "eth0";
      responder.ssdp = ssdp;
      responder.ws = ws;
      responder.start();
      std::this_thread::sleep_for(std::chrono::seconds(6));
    }));
  }

 private:
  std::string plug() { return "port" + std::to_string(ports_++); }
  void attach(const std::string& port) {
    lab::ip("link set " + port + " netns " + std::to_string(switch_.pid()));
    switch_.ip("link set " + port + " master br0");
    switch_.ip("link set " + port + " up");
  }

  lab::HeldNamespace switch_;
  std::vector<std::unique_ptr<lab::HeldNamespace>> hosts_;
  std::vector<pid_t> peers_;
  int ports_ = 0;
};

const LocalInterface& interfaceNamed(const std::vector<LocalInterface>& inventory, const std::string& id) {
  for (const LocalInterface& interface : inventory) {
    if (interface.id == id) return interface;
  }
  throw lab::LabFailure(id + " is not in the inventory");
}

void writeSetting(const std::string& path, const std::string& value) {
  std::ofstream file(path);
  file << value;
  if (!file.flush()) throw lab::LabFailure("cannot write " + path);
}

std::string gatewayReply(int n) {
  return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nSERVER: Gateway/" +
         std::to_string(n) + "\r\n\r\n";
}

const std::string kCameraReply =
    "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header>"
    "<a:RelatesTo>{ID}</a:RelatesTo></e:Header><e:Body><d:ProbeMatches><d:ProbeMatch>"
    "<d:Types>dn:NetworkVideoTransmitter</d:Types></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";

uint32_t address(const std::string& text) { return ipv4Value(text).value(); }

/// One line per fact, sorted: what the tests compare.
std::string lines(std::vector<std::string> facts) {
  std::sort(facts.begin(), facts.end());
  std::string out;
  for (const std::string& fact : facts) out += fact + "\n";
  return out;
}

std::vector<std::string> multicastFacts(const DiscoveryResult& result) {
  std::vector<std::string> facts;
  for (const Advertisement& a : result.advertisements) {
    if (a.source != "Bonjour") facts.push_back(a.source + " " + a.address + " " + a.software);
  }
  return facts;
}

// With the kernel's default arp_ignore both cards answer ARP for either
// address, and a host may send its replies for one card's address to the
// other: here every host holds the second card's hardware address for the
// first card's. Sockets tied to the scanned card used to drop those replies.
TEST(ProbeRoundLink, RepliesThatReachTheOtherCardOfTheSameLinkAreKept) {
  const LabRun run = lab::inPrivateNamespace([] {
    writeSetting("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    Link link;
    link.card("card0", "02:00:00:00:0a:00", "10.77.0.1/24");
    link.card("card1", "02:00:00:00:0a:01", "10.77.0.2/24");
    for (int n = 21; n <= 23; ++n) {
      const std::string self = "10.77.0." + std::to_string(n);
      lab::HeldNamespace& host = link.host("02:00:00:00:0a:" + std::to_string(n), {self + "/24"});
      host.ip("neigh replace 10.77.0.1 lladdr 02:00:00:00:0a:01 dev eth0 nud permanent");
      link.respond(host, {{address(self), gatewayReply(n)}}, {{address(self), kCameraReply}});
    }
    lab::waitUntilRunning({"card0", "card1"});
    const LocalInterface card0 = interfaceNamed(localInterfaces(), "card0");
    PacketCapture other("card1");
    const DiscoveryResult result = discover(card0, true);
    const SentPackets leftThroughTheOther = other.finish();

    std::vector<std::string> facts = multicastFacts(result);
    for (const std::string& echo : result.echoReplies) facts.push_back("echo " + echo);
    facts.push_back("echo requests through card1: " + std::to_string(leftThroughTheOther.echoRequests.size()));
    return lines(facts);
  });
  EXPECT_LAB_RAN(run);
  std::vector<std::string> expected = {"echo requests through card1: 0"};
  for (int n = 21; n <= 23; ++n) {
    const std::string self = "10.77.0." + std::to_string(n);
    expected.push_back("echo " + self);
    expected.push_back("SSDP " + self + " Gateway/" + std::to_string(n));
    expected.push_back("WS-Discovery " + self + " ");
  }
  EXPECT_EQ(run.text, lines(expected));
}

// A /23 is not swept. The round nudges what it learns that nobody vouches
// for: the IPv6 router it was told of, the senders of replies, and the
// entries the table holds that no device confirmed lately. Only senders that
// are present keep their records: twelve forged senders of sixteen records
// each, which came first, no longer fill the ceiling of 192.
class ProbeRoundNudges : public testing::TestWithParam<const char*> {};

TEST_P(ProbeRoundNudges, ReachWhatTheRoundLearnsAndOnlyPresentSendersCount) {
  const std::string pingGroups = GetParam();
  const LabRun run = lab::inPrivateNamespace([&] {
    writeSetting("/proc/sys/net/ipv4/ping_group_range", pingGroups);
    Link link;
    link.card("en0", "02:00:00:00:0b:00", "10.79.0.1/23");
    lab::ip("addr add fe80::1/64 dev en0 nodad");
    link.host("02:00:00:00:0b:01", {"fe80::b1/64 nodad"});
    lab::HeldNamespace& sender = link.host("02:00:00:00:0b:02", {"10.79.1.5/23"});
    std::vector<Reply> replies;
    for (int forged = 0; forged < 12; ++forged) {
      for (int n = 0; n < 16; ++n) {
        replies.push_back({address("10.79.1." + std::to_string(100 + forged)), gatewayReply(1000 + 16 * forged + n),
                           true});
      }
    }
    replies.push_back({address("10.79.1.5"), gatewayReply(5)});
    link.respond(sender, replies);
    // Entries of devices that left: confirmed 90 s ago (twice the interface's
    // base reachable time at the moment they were made).
    for (const char* family : {"ipv4", "ipv6"}) {
      writeSetting(std::string("/proc/sys/net/") + family + "/neigh/en0/base_reachable_time_ms", "45000");
    }
    lab::ip("neigh add 10.79.0.50 lladdr 02:00:00:00:0b:50 dev en0 nud stale");
    lab::ip("neigh add fe80::50 lladdr 02:00:00:00:0b:51 dev en0 nud stale");
    lab::waitUntilRunning({"en0"});

    const LocalInterface en0 = interfaceNamed(localInterfaces(), "en0");
    PacketCapture capture("en0");
    KeptSockets kept;
    const DiscoveryResult result = discover(en0, true, kept, {"fe80::b1"});
    const SentPackets sent = capture.finish();

    std::vector<std::string> facts = multicastFacts(result);
    for (const std::string& answer : result.answered) facts.push_back("answered " + answer);
    for (const Neighbor& neighbor : neighborTable(en0)) {
      facts.push_back("held " + neighbor.ip + " " + neighbor.hardware + (neighbor.confirmed ? "" : " unconfirmed"));
    }
    for (const uint32_t target : sent.discardDatagrams) {
      if (target == address("10.79.0.50")) facts.push_back("nudged the departed 10.79.0.50");
    }
    return lines(facts);
  });
  EXPECT_LAB_RAN(run);
  // The sender's own ARP request made its entry, unconfirmed: its answer
  // to the nudge is what makes it present. The router's entry the kernel
  // resolved for the nudge, confirmed.
  EXPECT_EQ(run.text, lines({"SSDP 10.79.1.5 Gateway/5", "answered 10.79.1.5", "answered fe80::b1",
                             "held 10.79.1.5 02:00:00:00:0B:02 unconfirmed", "held fe80::b1 02:00:00:00:0B:01",
                             "held 10.79.0.50 02:00:00:00:0B:50 unconfirmed",
                             "held fe80::50 02:00:00:00:0B:51 unconfirmed", "nudged the departed 10.79.0.50"}));
}

INSTANTIATE_TEST_SUITE_P(IPv6Nudges, ProbeRoundNudges, testing::Values("0 2147483647", "1 0"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Echo" : "DiscardPort"); });

}  // namespace
}  // namespace veltrane
