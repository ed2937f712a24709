// The probe round against the real kernel, inside a private network namespace
// that each test creates for itself: every address sits on that namespace's
// own loopback interface, so nothing the round sends can leave it.
#include "discovery/probe/probe_round.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "discovery/probe/packet_capture.h"
#include "discovery/probe/probe_messages.h"
#include "discovery/probe/test_printers.h"
#include "discovery/probe/testing/multicast_responder.h"

namespace veltrane {
namespace {

constexpr uint32_t quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------
// The namespace: a forked child moves into a fresh network namespace, proves
// that it is there, builds its loopback addresses and runs the body; its
// report comes back to the test through a pipe.

struct NamespaceId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NamespaceId&) const = default;
};

std::optional<NamespaceId> networkNamespace() {
  struct stat own{};
  if (stat("/proc/self/ns/net", &own) != 0) return std::nullopt;
  return NamespaceId{own.st_dev, own.st_ino};
}

// Not the namespace we started in, and nothing in it but its loopback.
bool inFreshNamespace(const NamespaceId& original) {
  const auto current = networkNamespace();
  if (!current || *current == original) return false;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  bool onlyLoopback = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    if (std::string(n->if_name) != "lo") onlyLoopback = false;
  }
  if_freenameindex(names);
  return onlyLoopback;
}

struct ChildResult {
  bool skipped = false;
  std::string text;
};

ChildResult inPrivateNetwork(const std::vector<std::string>& setup,
                             const std::function<std::string()>& body) {
  if (geteuid() != 0) return {true, "needs root for a private network namespace"};
  const auto original = networkNamespace();
  if (!original) return {true, "cannot tell which network namespace this is"};
  int fds[2];
  if (pipe(fds) != 0) return {true, "no pipe"};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string report;
    if (unshare(CLONE_NEWNET) != 0) {
      report = "SKIP cannot create a network namespace";
    } else if (!inFreshNamespace(*original)) {
      report = "SKIP not inside a fresh network namespace";
    } else {
      bool ready = true;
      for (const std::string& command : setup) {
        if (std::system(command.c_str()) != 0) {
          report = "SKIP setup failed: " + command;
          ready = false;
          break;
        }
      }
      if (ready) report = body();
    }
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = write(fds[1], report.data() + written, report.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (text.rfind("SKIP ", 0) == 0) return {true, text.substr(5)};
  return {false, text};
}

// ---------------------------------------------------------------------------
// One round in the namespace, its result and what it sent, as text lines.

struct Round {
  DiscoveryResult result;
  SentPackets sent;
  double elapsed = 0;
};

const char kField = '\x1f';

std::string encode(const Round& round) {
  std::ostringstream out;
  out << "elapsed " << round.elapsed << "\n";
  out << "denied " << round.result.accessDenied << "\n";
  for (const std::string& ip : round.result.echoReplies) out << "echo " << ip << "\n";
  for (const Advertisement& a : round.result.advertisements) {
    out << "ad " << a.address << kField << a.name << kField << a.host << kField << a.model
        << kField << a.kind << kField << a.service << kField << a.source << kField << a.software
        << kField << a.platform << "\n";
  }
  for (const auto& [target, sequence] : round.sent.echoRequests) {
    out << "request " << target << " " << sequence << "\n";
  }
  for (const std::string& p : round.sent.ssdp) out << "ssdp " << p.size() << "\n" << p;
  for (const std::string& p : round.sent.ws) out << "ws " << p.size() << "\n" << p;
  for (const int ttl : round.sent.multicastTTLs) out << "ttl " << ttl << "\n";
  for (const uint32_t target : round.sent.discardDatagrams) out << "discard " << target << "\n";
  return out.str();
}

Round decode(const std::string& text) {
  Round round;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    in.get();
    if (word == "elapsed") {
      in >> round.elapsed;
    } else if (word == "denied") {
      in >> round.result.accessDenied;
    } else if (word == "echo") {
      std::string ip;
      in >> ip;
      round.result.echoReplies.insert(ip);
    } else if (word == "ad") {
      std::string line;
      std::getline(in, line);
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string piece; std::getline(fields, piece, kField);) f.push_back(piece);
      f.resize(9);
      round.result.advertisements.insert({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    } else if (word == "request") {
      uint32_t target;
      uint16_t sequence;
      in >> target >> sequence;
      round.sent.echoRequests.emplace_back(target, sequence);
    } else if (word == "ssdp" || word == "ws") {
      std::size_t size;
      in >> size;
      in.get();
      std::string payload(size, '\0');
      in.read(payload.data(), static_cast<std::streamsize>(size));
      (word == "ssdp" ? round.sent.ssdp : round.sent.ws).push_back(payload);
    } else if (word == "ttl") {
      int ttl;
      in >> ttl;
      round.sent.multicastTTLs.push_back(ttl);
    } else if (word == "discard") {
      uint32_t target;
      in >> target;
      round.sent.discardDatagrams.push_back(target);
    }
  }
  return round;
}

LocalInterface loopback(std::vector<IPv4Network> ipv4) {
  LocalInterface link;
  link.id = "lo";
  link.name = "lo";
  link.index = if_nametoindex("lo");
  link.ipv4 = std::move(ipv4);
  return link;
}

std::vector<std::string> loopbackWith(const std::vector<std::string>& addresses,
                                      const std::string& pingGroups) {
  std::vector<std::string> setup = {"ip link set lo up", "ip link set lo multicast on",
                                    "ip route add 239.0.0.0/8 dev lo",
                                    "echo " + pingGroups + " > /proc/sys/net/ipv4/ping_group_range"};
  for (const std::string& a : addresses) setup.push_back("ip addr add " + a + " dev lo");
  return setup;
}

struct Scenario {
  std::vector<std::string> setup;
  std::vector<IPv4Network> ipv4;
  bool probe = true;
  std::vector<Reply> ssdp;
  std::vector<Reply> ws;
  /// Like the tool with the capability: a raw ICMP socket opened beforehand.
  bool keepRawSocket = true;
  /// Replies the responder sends at once.
  std::size_t burst = 25;
};

ChildResult runRound(const Scenario& scenario) {
  return inPrivateNetwork(scenario.setup, [&] {
    // Answers must come from the namespace's own addresses only.
    Responder responder;
    responder.ssdp = scenario.ssdp;
    responder.ws = scenario.ws;
    responder.burst = scenario.burst;
    responder.start();
    PacketCapture capture("lo");
    Round round;
    const double start = now();
    KeptSockets kept;
    if (scenario.keepRawSocket) kept.rawIcmp = rawIcmpSocket();
    round.result = discover(loopback(scenario.ipv4), scenario.probe, kept);
    round.elapsed = now() - start;
    responder.stop();
    round.sent = capture.finish();
    return encode(round);
  });
}

AdvertisementSet multicastRecords(const DiscoveryResult& result) {
  AdvertisementSet kept;
  for (const Advertisement& a : result.advertisements) {
    if (a.source != "Bonjour") kept.insert(a);
  }
  return kept;
}

const IPv4Network kLab{quad(10, 77, 0, 1), quad(255, 255, 255, 0)};
const std::string kGatewayReply =
    "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "SERVER: Linux/4.4 UPnP/1.0 Gateway/2.1\r\n\r\n";
const std::string kCameraReply =
    "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header>"
    "<a:RelatesTo>{ID}</a:RelatesTo></e:Header><e:Body><d:ProbeMatches><d:ProbeMatch>"
    "<d:Types>dn:NetworkVideoTransmitter</d:Types>"
    "<d:Scopes>onvif://www.onvif.org/name/Porch onvif://www.onvif.org/hardware/CAM-1</d:Scopes>"
    "</d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";

Advertisement gatewayAt(const std::string& address) {
  return {address, "", "", "", "Router", "Internet Gateway", "SSDP",
          "Linux/4.4 UPnP/1.0 Gateway/2.1", ""};
}

// Datagram ICMP socket when the ping group range admits root, the kept raw
// socket when it does not.
class ProbingRound : public testing::TestWithParam<const char*> {};

TEST_P(ProbingRound, SweepsTheSubnetAndKeepsRepliesFromItsHostsOnly) {
  Scenario scenario;
  scenario.setup = loopbackWith({"10.77.0.1/24", "10.78.0.1/24"}, GetParam());
  scenario.ipv4 = {kLab};
  scenario.ssdp = {{quad(10, 77, 0, 5), kGatewayReply},
                   {quad(10, 77, 0, 5), kGatewayReply},   // the same answer twice
                   {quad(10, 78, 0, 1), kGatewayReply},   // off the subnet
                   {quad(10, 77, 0, 1), kGatewayReply}};  // the scanner itself
  scenario.ws = {{quad(10, 77, 0, 6), kCameraReply},
                 {quad(10, 77, 0, 7), "<x>not a reply</x>"},
                 {quad(10, 77, 0, 8), [] {
                    std::string other = kCameraReply;
                    other.replace(other.find("{ID}"), 4, "urn:uuid:00000000-0000-4000-8000-000000000000");
                    return other;
                  }()}};
  const ChildResult child = runRound(scenario);
  if (child.skipped) GTEST_SKIP() << child.text;
  const Round round = decode(child.text);

  std::set<std::string> everyHost;
  for (uint32_t host = 2; host <= 254; ++host) everyHost.insert("10.77.0." + std::to_string(host));
  EXPECT_EQ(round.result.echoReplies, everyHost);  // not .1, .0 or .255
  EXPECT_EQ(multicastRecords(round.result),
            (AdvertisementSet{gatewayAt("10.77.0.5"),
                              {"10.77.0.6", "Porch", "", "CAM-1", "Network camera", "ONVIF video",
                               "WS-Discovery", "", ""}}));
  EXPECT_FALSE(round.result.accessDenied);

  // Each target once, in order, with its position as the sequence number.
  const std::vector<uint32_t> targets = kLab.probeTargets();
  ASSERT_EQ(round.sent.echoRequests.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(round.sent.echoRequests[i], std::make_pair(targets[i], static_cast<uint16_t>(i)));
  }
  ASSERT_EQ(round.sent.ssdp.size(), 1u);
  EXPECT_EQ(round.sent.ssdp[0], ssdpSearch());
  ASSERT_EQ(round.sent.ws.size(), 1u);
  const std::string& probe = round.sent.ws[0];
  const auto id = probe.substr(probe.find("<a:MessageID>") + 13, 45);
  EXPECT_EQ(probe, wsProbe(id));
  EXPECT_EQ(round.sent.multicastTTLs, (std::vector<int>{1, 1}));
  EXPECT_TRUE(round.sent.discardDatagrams.empty());
  EXPECT_GE(round.elapsed, kProbingWindow);
}

INSTANTIATE_TEST_SUITE_P(IcmpSockets, ProbingRound,
                         testing::Values("\"0 2147483647\"", "\"1 0\""),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Datagram" : "Raw");
                         });

TEST(ProbeRound, WithoutAnyIcmpSocketEveryTargetGetsADatagramToTheDiscardPort) {
  Scenario scenario;
  scenario.setup = loopbackWith({"10.77.0.1/24"}, "\"1 0\"");
  scenario.ipv4 = {kLab};
  scenario.keepRawSocket = false;
  scenario.ssdp = {{quad(10, 77, 0, 5), kGatewayReply}};
  const ChildResult child = runRound(scenario);
  if (child.skipped) GTEST_SKIP() << child.text;
  const Round round = decode(child.text);

  EXPECT_TRUE(round.sent.echoRequests.empty());
  EXPECT_TRUE(round.result.echoReplies.empty());
  EXPECT_EQ(round.sent.discardDatagrams, kLab.probeTargets());
  // The multicast requests go out as ever.
  EXPECT_EQ(multicastRecords(round.result), AdvertisementSet{gatewayAt("10.77.0.5")});
  EXPECT_GE(round.elapsed, kProbingWindow);
}

TEST(ProbeRound, KeepsAt192MulticastRecords) {
  Scenario scenario;
  scenario.setup = loopbackWith({"10.77.0.1/24"}, "\"0 2147483647\"");
  scenario.ipv4 = {kLab};
  // Records differ only by their SERVER header, so none collapse; 23 senders
  // with 10 each stay within every sender's share.
  for (int i = 0; i < 230; ++i) {
    scenario.ssdp.push_back({quad(10, 77, 0, static_cast<uint8_t>(10 + i % 23)),
                             "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nSERVER: Thing/" + std::to_string(i) +
                                 "\r\n\r\n"});
  }
  scenario.ws = {{quad(10, 77, 0, 6), kCameraReply}};
  const ChildResult child = runRound(scenario);
  if (child.skipped) GTEST_SKIP() << child.text;
  EXPECT_EQ(multicastRecords(decode(child.text).result).size(), kMulticastAdvertisementLimit);
}

TEST(ProbeRound, OneSenderCannotCrowdOutTheOthers) {
  Scenario scenario;
  scenario.setup = loopbackWith({"10.77.0.1/24"}, "\"0 2147483647\"");
  scenario.ipv4 = {kLab};
  // One host answers first with 300 distinct records; the gateway comes last.
  for (int i = 0; i < 300; ++i) {
    scenario.ssdp.push_back({quad(10, 77, 0, 5), "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nSERVER: Flood/" +
                                                     std::to_string(i) + "\r\n\r\n"});
  }
  scenario.ssdp.push_back({quad(10, 77, 0, 9), kGatewayReply});
  scenario.ws = {{quad(10, 77, 0, 6), kCameraReply}};
  const ChildResult child = runRound(scenario);
  if (child.skipped) GTEST_SKIP() << child.text;
  const AdvertisementSet records = multicastRecords(decode(child.text).result);
  std::size_t fromFlooder = 0;
  for (const Advertisement& a : records) fromFlooder += a.address == "10.77.0.5" ? 1 : 0;
  EXPECT_EQ(fromFlooder, kMulticastAdvertisementsPerSender);
  EXPECT_TRUE(records.contains(gatewayAt("10.77.0.9")));
  EXPECT_EQ(records.size(), kMulticastAdvertisementsPerSender + 2);
}

// A sender's share of bytes: 16 replies of 8 KB that give no record use it
// up, and its next reply is not read, while another sender's still is.
TEST(ProbeRound, ASenderPastItsShareOfBytesIsNotRead) {
  Scenario scenario;
  scenario.setup = loopbackWith({"10.77.0.1/24"}, "\"0 2147483647\"");
  scenario.ipv4 = {kLab};
  const std::string head = "HTTP/1.1 200 OK\r\nX-Filler: ";
  const std::string junk = head + std::string(kReceiveBufferSize - head.size() - 4, 'x') + "\r\n\r\n";
  static_assert(kMulticastBytesPerSender == 16 * kReceiveBufferSize);
  for (int i = 0; i < 16; ++i) scenario.ssdp.push_back({quad(10, 77, 0, 5), junk});
  scenario.burst = 4;
  scenario.ssdp.push_back({quad(10, 77, 0, 5), kGatewayReply});
  scenario.ssdp.push_back({quad(10, 77, 0, 9), kGatewayReply});
  const ChildResult child = runRound(scenario);
  if (child.skipped) GTEST_SKIP() << child.text;
  EXPECT_EQ(multicastRecords(decode(child.text).result), AdvertisementSet{gatewayAt("10.77.0.9")});
}

// What the kernel drops for refused senders, of either family, never reaches
// the socket; every other sender's datagrams do.
TEST(ProbePlatform, RefusedSendersStopAtTheSocket) {
  const ChildResult child = inPrivateNetwork(
      {"ip link set lo up", "ip addr add 10.77.0.1/24 dev lo", "ip -6 addr add fd77::1/64 dev lo nodad",
       "ip -6 addr add fd77::5/64 dev lo nodad", "ip -6 addr add fd77::6/64 dev lo nodad"},
      [] {
        std::ostringstream out;
        const std::vector<std::string> refused = {"10.77.0.5", "fd77::5", "10.77.0.7"};
        for (const auto& [receiver, senders] :
             std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"10.77.0.1", {"10.77.0.5", "10.77.0.6", "10.77.0.7"}}, {"fd77::1", {"fd77::5", "fd77::6"}}}) {
          const int family = receiver.find(':') == std::string::npos ? AF_INET : AF_INET6;
          auto address = [&](const std::string& text, uint16_t port) {
            sockaddr_storage storage{};
            if (family == AF_INET) {
              auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
              v4.sin_family = AF_INET;
              v4.sin_port = htons(port);
              inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
            } else {
              auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
              v6.sin6_family = AF_INET6;
              v6.sin6_port = htons(port);
              inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
            }
            return storage;
          };
          const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
          Socket socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
          const sockaddr_storage bound = address(receiver, 40000);
          if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0) return std::string("no bind");
          out << receiver << " filter " << refuseSenders(socket, refused) << "\n";
          for (const std::string& sender : senders) {
            Socket out(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_storage from = address(sender, 0);
            bind(out.get(), reinterpret_cast<const sockaddr*>(&from), length);
            sendto(out.get(), sender.data(), sender.size(), 0, reinterpret_cast<const sockaddr*>(&bound), length);
          }
          pollfd wait{socket.get(), POLLIN, 0};
          while (poll(&wait, 1, 200) > 0) {
            char buffer[64];
            const ssize_t n = recv(socket.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out << receiver << " heard " << std::string(buffer, static_cast<std::size_t>(n)) << "\n";
          }
        }
        return out.str();
      });
  if (child.skipped) GTEST_SKIP() << child.text;
  EXPECT_EQ(child.text,
            "10.77.0.1 filter 1\n10.77.0.1 heard 10.77.0.6\nfd77::1 filter 1\nfd77::1 heard fd77::6\n");
}

TEST(ProbeRound, WithoutEchoTargetsStillSearches) {
  // A /23 has no echo targets.
  Scenario scenario;
  scenario.setup = loopbackWith({"10.79.0.1/23"}, "\"0 2147483647\"");
  scenario.ipv4 = {{quad(10, 79, 0, 1), quad(255, 255, 254, 0)}};
  scenario.ssdp = {{quad(10, 79, 1, 5), kGatewayReply}};
  scenario.ws = {{quad(10, 79, 0, 6), kCameraReply}};
  const ChildResult child = runRound(scenario);
  if (child.skipped) GTEST_SKIP() << child.text;
  const Round round = decode(child.text);
  EXPECT_TRUE(round.sent.echoRequests.empty());
  EXPECT_TRUE(round.result.echoReplies.empty());
  EXPECT_EQ(round.sent.ssdp.size(), 1u);
  EXPECT_EQ(round.sent.ws.size(), 1u);
  const AdvertisementSet records = multicastRecords(round.result);
  EXPECT_TRUE(records.contains(gatewayAt("10.79.1.5")));
  EXPECT_EQ(records.size(), 2u);
}

TEST(ProbeRound, RoundsThatSendNothingOfTheirOwn) {
  const struct {
    const char* what;
    bool probe;
    std::vector<IPv4Network> ipv4;
    double window;
  } cases[] = {
      {"not probing", false, {kLab}, kQuietWindow},
      {"probing without IPv4", true, {}, kProbingWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario scenario;
    scenario.setup = loopbackWith({"10.77.0.1/24"}, "\"0 2147483647\"");
    scenario.ipv4 = c.ipv4;
    scenario.probe = c.probe;
    scenario.ssdp = {{quad(10, 77, 0, 5), kGatewayReply}};
    const ChildResult child = runRound(scenario);
    if (child.skipped) GTEST_SKIP() << child.text;
    const Round round = decode(child.text);
    EXPECT_TRUE(round.sent.echoRequests.empty());
    EXPECT_TRUE(round.sent.ssdp.empty());
    EXPECT_TRUE(round.sent.ws.empty());
    EXPECT_TRUE(round.result.echoReplies.empty());
    EXPECT_TRUE(multicastRecords(round.result).empty());
    EXPECT_GE(round.elapsed, c.window);
    // The quiet window is its own, not the probing one.
    EXPECT_LT(round.elapsed, c.window + 0.9);
  }
}

}  // namespace
}  // namespace veltrane
