// The probe round in the lab against its real peers: what a probing and a
// quiet round find, and what each of them sends.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "discovery/net/neighbors.h"
#include "discovery/probe/lab_link.h"
#include "discovery/probe/packet_capture.h"
#include "discovery/probe/probe_messages.h"
#include "discovery/probe/probe_round.h"
#include "discovery/probe/test_printers.h"
#include "tests/lab/lab_guard.h"

namespace veltrane {
namespace {

struct Round {
  DiscoveryResult result;
  SentPackets sent;
  double elapsed = 0;
};

Round runRound(const lab::Lab& lab, bool probe) {
  PacketCapture capture(lab.interfaceName);
  EXPECT_TRUE(capture.valid());
  const auto start = std::chrono::steady_clock::now();
  Round round;
  round.result = discover(scannerLink(lab), probe);
  round.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  round.sent = capture.finish();
  return round;
}

AdvertisementSet from(const DiscoveryResult& result, const std::set<std::string>& addresses,
                      const std::string& source) {
  AdvertisementSet found;
  for (const Advertisement& a : result.advertisements) {
    if (addresses.contains(a.address) && a.source == source) found.insert(a);
  }
  return found;
}

bool anyWith(const AdvertisementSet& records, const std::string& kind, const std::string& service) {
  for (const Advertisement& a : records) {
    if (a.kind == kind && a.service == service) return true;
  }
  return false;
}

TEST(ProbeRoundLab, ProbingRoundFindsEveryKindOfPeer) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const Round round = runRound(lab, true);

  std::set<std::string> answeringPing;
  for (const lab::Host& host : lab.hosts) {
    if (host.onSubnet && host.answersPing) answeringPing.insert(host.ipv4);
  }
  EXPECT_EQ(round.result.echoReplies, answeringPing);
  EXPECT_FALSE(round.result.echoReplies.contains(lab.host("quiet").ipv4));

  const AdvertisementSet gateway = from(round.result, {lab.host("router").ipv4}, "SSDP");
  EXPECT_TRUE(anyWith(gateway, "Router", "Internet Gateway")) << testing::PrintToString(gateway);
  const AdvertisementSet media = from(round.result, {lab.host("mediaserver").ipv4}, "SSDP");
  EXPECT_TRUE(anyWith(media, "Media device", "Media discovery")) << testing::PrintToString(media);

  const std::string camera = lab.host("camera").ipv4;
  EXPECT_EQ(from(round.result, {camera}, "WS-Discovery"),
            (AdvertisementSet{{camera, "Front Door", "", "IPC-123", "Network camera",
                               "ONVIF video", "WS-Discovery", "", ""}}));
  const std::string windows = lab.host("windows").ipv4;
  EXPECT_EQ(from(round.result, {windows}, "WS-Discovery"),
            (AdvertisementSet{{windows, "", "", "", "Computer", "WS-Discovery", "WS-Discovery", "",
                               "Windows"}}));

  // Every host that announces services on the link is found over DNS-SD at
  // one of its addresses; the host from the other subnet is not.
  for (const lab::Host& host : lab.hosts) {
    if (host.services.empty()) continue;
    SCOPED_TRACE(host.name);
    const auto records = from(round.result, {host.ipv4, host.ipv6, host.linkLocal}, "Bonjour");
    EXPECT_EQ(records.empty(), !host.onSubnet) << testing::PrintToString(records);
  }

  for (const std::string& own : {lab.address, lab.address6, lab.linkLocal}) {
    for (const Advertisement& a : round.result.advertisements) EXPECT_NE(a.address, own);
  }
  EXPECT_FALSE(round.result.accessDenied);

  // What went out. Only requests to addresses that answer ARP reach the wire:
  // each lab host on the subnet, the quiet one too, once, with its position.
  const std::vector<uint32_t> targets = scannerLink(lab).ipv4.front().probeTargets();
  std::map<uint32_t, uint16_t> requested;
  for (const auto& [target, sequence] : round.sent.echoRequests) {
    EXPECT_TRUE(requested.emplace(target, sequence).second) << ipv4String(target) << " twice";
  }
  for (const lab::Host& host : lab.hosts) {
    if (!host.onSubnet) continue;
    SCOPED_TRACE(host.name);
    const uint32_t address = ipv4Value(host.ipv4).value();
    const auto position = std::find(targets.begin(), targets.end(), address) - targets.begin();
    ASSERT_TRUE(requested.contains(address));
    EXPECT_EQ(requested[address], position);
  }
  ASSERT_EQ(round.sent.ssdp.size(), 1u);
  EXPECT_EQ(round.sent.ssdp[0], ssdpSearch());
  ASSERT_EQ(round.sent.ws.size(), 1u);
  const std::string& probe = round.sent.ws[0];
  EXPECT_EQ(probe, wsProbe(probe.substr(probe.find("<a:MessageID>") + 13, 45)));
  EXPECT_EQ(round.sent.multicastTTLs, (std::vector<int>{1, 1}));
  EXPECT_GE(round.elapsed, kProbingWindow);
}

TEST(ProbeRoundLab, QuietRoundOnlyBrowses) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const Round round = runRound(lab, false);

  EXPECT_TRUE(round.sent.echoRequests.empty());
  EXPECT_TRUE(round.sent.ssdp.empty());
  EXPECT_TRUE(round.sent.ws.empty());
  EXPECT_TRUE(round.result.echoReplies.empty());
  bool browsed = false;
  for (const Advertisement& a : round.result.advertisements) {
    EXPECT_EQ(a.source, "Bonjour") << testing::PrintToString(a);
    browsed = true;
  }
  EXPECT_TRUE(browsed);
  EXPECT_GE(round.elapsed, kQuietWindow);
  // The quiet window, not the probing one.
  EXPECT_LT(round.elapsed, kProbingWindow - 0.1);
}

// ---------------------------------------------------------------------------
// Rounds of an ordinary user where no group may open an ICMP datagram socket,
// the kernel's default: a child gives up root (and with it every capability)
// and runs the round, with or without a raw socket opened before.

struct UserRound {
  std::set<std::string> echoReplies;
  std::map<std::string, std::string> neighbours;  // IPv4 address -> hardware address
};

constexpr const char* kPingGroups = "/proc/sys/net/ipv4/ping_group_range";

UserRound roundAsNobody(const lab::Lab& lab, bool keepRawSocket) {
  std::string groups;
  std::getline(std::ifstream(kPingGroups), groups);
  std::ofstream(kPingGroups) << "1 0\n";
  EXPECT_EQ(std::system(("ip neigh flush dev " + lab.interfaceName).c_str()), 0);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    KeptSockets kept;
    if (keepRawSocket) kept.rawIcmp = rawIcmpSocket();
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    std::string replies;
    for (const std::string& ip : discover(scannerLink(lab), true, kept).echoReplies) {
      replies += ip + "\n";
    }
    (void)!::write(fds[1], replies.data(), replies.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::ofstream(kPingGroups) << groups << "\n";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  UserRound round;
  std::istringstream lines(text);
  for (std::string ip; std::getline(lines, ip);) round.echoReplies.insert(ip);
  for (const Neighbor& n : neighbors(scannerLink(lab))) {
    if (n.source == "ARP cache") round.neighbours[n.ip] = n.hardware;
  }
  return round;
}

TEST(ProbeRoundLab, AnOrdinaryUsersRoundLearnsEveryPresentHost) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  std::set<std::string> answeringPing;
  std::map<std::string, std::string> present;
  for (const lab::Host& host : lab.hosts) {
    if (!host.onSubnet) continue;
    present[host.ipv4] = host.hardware;
    if (host.answersPing) answeringPing.insert(host.ipv4);
  }

  // With a raw socket opened while the right to it lasted: the whole sweep.
  const UserRound raw = roundAsNobody(lab, true);
  EXPECT_EQ(raw.echoReplies, answeringPing);
  EXPECT_EQ(raw.neighbours, present);

  // With none: no echo replies, but every present host resolved all the same.
  const UserRound nudged = roundAsNobody(lab, false);
  EXPECT_TRUE(nudged.echoReplies.empty());
  EXPECT_EQ(nudged.neighbours, present);
}

}  // namespace
}  // namespace veltrane
