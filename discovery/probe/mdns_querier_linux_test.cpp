// The browser on our real querier, over loopback inside a network namespace
// of the test's own, against a small responder that answers every query.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/probe/bonjour.h"
#include "discovery/probe/mdns_querier.h"

namespace veltrane {
namespace {

constexpr const char* responderAddress = "192.168.1.40";

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream file(std::string(VELTRANE_FIXTURES) + "/mdns/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Loopback up with multicast, and a second address on it for the responder;
// only ever called inside the test's own namespace.
bool prepareLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;

  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, responderAddress, &address.sin_addr);
  std::memcpy(&alias.ifr_addr, &address, sizeof address);
  ok = ok && ioctl(fd, SIOCSIFADDR, &alias) == 0;
  inet_pton(AF_INET, "255.255.255.0", &address.sin_addr);
  std::memcpy(&alias.ifr_netmask, &address, sizeof address);
  ok = ok && ioctl(fd, SIOCSIFNETMASK, &alias) == 0;
  close(fd);
  return ok;
}

// Unicast traffic for a responder's port 5353, told apart by its text.
constexpr char unicastMarker[] = "unicast to the responder";

void sendUnicastToResponder() {
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, responderAddress, &to.sin_addr);
  sendto(out, unicastMarker, sizeof unicastMarker - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(out);
}

bool isUnicastMarker(const uint8_t* bytes, std::size_t length) {
  return length == sizeof unicastMarker - 1 && std::memcmp(bytes, unicastMarker, length) == 0;
}

/// Answers every query with one fixture message: by multicast when the
/// query came from port 5353, else straight back to the asker.
class Responder {
 public:
  Responder(bool shareable, std::vector<uint8_t> answer, const char* source)
      : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (shareable) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    ip_mreqn group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    inet_pton(AF_INET, source, &source_);
    ready_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
             setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
             setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool ready() const { return ready_; }
  struct Asked {
    uint16_t port;
    uint16_t id;
  };
  std::vector<Asked> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int unicastReceived() const { return unicast_; }

 private:
  void serve() {
    // Bounded: the test ends it within seconds, and it answers at most 100.
    for (int answered = 0; !stop_ && answered < 100;) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 20) <= 0) continue;
      std::array<uint8_t, 9000> buffer{};
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0 && isUnicastMarker(buffer.data(), static_cast<std::size_t>(n))) {
        ++unicast_;
        continue;
      }
      if (n < 12 || (buffer[2] & 0x80) != 0) continue;  // answers, ours included
      const uint16_t id = static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(Asked{ntohs(from.sin_port), id});
      }
      std::vector<uint8_t> reply = answer_;
      sockaddr_in to = from;
      if (ntohs(from.sin_port) == 5353) {
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      } else {
        reply[0] = buffer[0];  // a legacy asker gets its id back
        reply[1] = buffer[1];
      }
      sendFrom(reply, to);
      ++answered;
    }
  }

  // Sends with the responder's chosen source address.
  void sendFrom(const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
    iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = source_;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    sendmsg(fd_, &message, 0);
  }

  std::vector<uint8_t> answer_;
  int fd_ = -1;
  in_addr source_{};
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> unicast_{0};
  std::mutex mutex_;
  std::vector<Asked> asked_;
  std::thread thread_;
};

LocalInterface loopbackLink() {
  LocalInterface link;
  link.id = "lo";
  link.index = if_nametoindex("lo");
  link.ipv4 = {IPv4Network{*ipv4Value("192.168.1.20"), 0xffffff00}};
  return link;
}

struct Round {
  BonjourDiscovery::Found found;
  std::vector<Responder::Asked> asked;
  /// Unicast datagrams sent to port 5353 during the round, and how many of
  /// them the responder's socket received.
  int unicastSent = 0;
  int unicastReceived = 0;
};

enum class Outcome { ran, noNamespace, noLoopback, noFirewall };

// Runs one browsing round on a thread of its own in a fresh network
// namespace: nothing it sends can leave this machine. `firewall` is an nft
// script loaded into that namespace first. The responder binds port 5353
// before the round starts, or with `responderLater` just after.
Outcome privateRound(bool shareable, const char* source, Round* round, const char* firewall = nullptr,
                     bool responderLater = false) {
  Outcome outcome = Outcome::ran;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      outcome = Outcome::noNamespace;
      return;
    }
    if (!prepareLoopback()) {
      outcome = Outcome::noLoopback;
      return;
    }
    // The shell forked from this thread lives in its namespace.
    if (firewall != nullptr && std::system((std::string("nft -f - <<'EOF'\n") + firewall + "\nEOF").c_str()) != 0) {
      outcome = Outcome::noFirewall;
      return;
    }
    std::optional<Responder> responder;
    std::optional<BonjourDiscovery> browser;
    if (!responderLater) responder.emplace(shareable, fixture("printer.bin"), source);
    browser.emplace(loopbackLink(), makeMdnsQuerier(loopbackLink()));
    browser->start();
    if (responderLater) responder.emplace(shareable, fixture("printer.bin"), source);
    EXPECT_TRUE(responder->ready());
    // A datagram every 20 ms, as a busy responder's unicast traffic might come.
    for (int i = 0; i < 30; ++i) {
      sendUnicastToResponder();
      ++round->unicastSent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    round->found = browser->finish();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    round->asked = responder->asked();
    round->unicastReceived = responder->unicastReceived();
  });
  worker.join();
  return outcome;
}

const Advertisement printer{responderAddress, "Office Laser", "printer.local", "Laser Printer 2000",
                            "Printer", "IPP printing", "Bonjour", "", ""};

TEST(MdnsQuerierLinux, HoldsAFreePort5353AndLetsALaterResponderShareIt) {
  Round round;
  const Outcome outcome = privateRound(true, responderAddress, &round, nullptr, true);
  if (outcome == Outcome::noNamespace) GTEST_SKIP() << "may not create a network namespace";
  ASSERT_EQ(outcome, Outcome::ran);
  EXPECT_FALSE(round.found.denied);
  EXPECT_EQ(round.found.advertisements, AdvertisementSet{printer});
  ASSERT_FALSE(round.asked.empty());
  for (const auto& asked : round.asked) {
    EXPECT_EQ(asked.port, 5353);
    EXPECT_EQ(asked.id, 0);
  }
  // The newest socket gets the port's unicast datagrams: the responder's.
  EXPECT_EQ(round.unicastReceived, round.unicastSent);
}

// A responder holding the port, shareable or not, keeps every unicast
// datagram meant for it. Beside one that shares the port we ask from port
// 5353 at the group's address, and answers come by multicast; beside one that
// does not, from an ephemeral port.
TEST(MdnsQuerierLinux, AResponderHoldingPort5353KeepsItsUnicastDatagrams) {
  for (bool shareable : {true, false}) {
    Round round;
    const Outcome outcome = privateRound(shareable, responderAddress, &round);
    if (outcome == Outcome::noNamespace) GTEST_SKIP() << "may not create a network namespace";
    ASSERT_EQ(outcome, Outcome::ran);
    EXPECT_EQ(round.found.advertisements, AdvertisementSet{printer}) << shareable;
    ASSERT_FALSE(round.asked.empty());
    for (const auto& asked : round.asked) {
      EXPECT_EQ(asked.port == 5353, shareable) << asked.port;
      EXPECT_EQ(asked.id == 0, shareable) << asked.id;
    }
    EXPECT_EQ(round.unicastReceived, round.unicastSent) << shareable;
  }
}

TEST(MdnsQuerierLinux, IgnoresAnswersFromAnotherSubnet) {
  Round round;
  const Outcome outcome = privateRound(true, "127.0.0.1", &round);
  if (outcome == Outcome::noNamespace) GTEST_SKIP() << "may not create a network namespace";
  ASSERT_EQ(outcome, Outcome::ran);
  EXPECT_FALSE(round.asked.empty());
  EXPECT_TRUE(round.found.advertisements.empty());
}

TEST(MdnsQuerierLinux, AFirewallRefusingTheQueriesIsADenial) {
  // Dropping our own output makes sendto fail with EPERM.
  Round round;
  const Outcome outcome = privateRound(true, responderAddress, &round,
                                       "table ip veltrane_test {\n"
                                       "  chain out { type filter hook output priority 0; udp dport 5353 drop; }\n"
                                       "}");
  if (outcome == Outcome::noNamespace) GTEST_SKIP() << "may not create a network namespace";
  if (outcome == Outcome::noFirewall) GTEST_SKIP() << "nft is not usable here";
  ASSERT_EQ(outcome, Outcome::ran);
  EXPECT_TRUE(round.found.denied);
  EXPECT_TRUE(round.found.advertisements.empty());
  EXPECT_TRUE(round.asked.empty());
}

// A responder that sends to the group from its own address and port 5353.
class GroupSender {
 public:
  explicit GroupSender(const char* source) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5353);
    inet_pton(AF_INET, source, &from.sin_addr);
    ip_mreqn group{};
    group.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    ready_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) == 0;
  }
  ~GroupSender() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  void send(const std::vector<uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  bool ready_ = false;
};

// Datagrams the kernel dropped before they reached a socket on port 5353, in
// the namespace of the calling thread (the last column of its /proc/net/udp):
// our querier's, as the senders' own receive nothing.
long droppedAtPort5353() {
  std::ifstream table("/proc/thread-self/net/udp");
  std::string line;
  std::getline(table, line);
  long dropped = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, column;
    fields >> slot >> local >> remote;
    if (!local.ends_with(":14E9")) continue;
    for (int i = 0; i < 9 && fields >> column;) ++i;
    long drops = 0;
    while (fields >> column) drops = std::atol(column.c_str());
    dropped += drops;
  }
  return dropped;
}

// A responder past its share of bytes is heard no more, and from then on the
// kernel drops its datagrams before our socket; another one is heard as ever.
TEST(MdnsQuerierLinux, AResponderPastItsShareOfBytesStopsAtTheSocket) {
  struct Result {
    bool ran = false;
    BonjourDiscovery::Found found;
    long dropped = 0;
  } result;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0 || !prepareLoopback()) return;
    // A second responder beside the first, on the same subnet.
    if (std::system("ip addr add 192.168.1.41/24 dev lo") != 0) return;
    GroupSender flooder(responderAddress);
    GroupSender other("192.168.1.41");
    if (!flooder.ready() || !other.ready()) return;
    result.ran = true;
    BonjourDiscovery browser(loopbackLink(), makeMdnsQuerier(loopbackLink()));
    browser.start();
    // 300 address records a datagram (4,823 bytes), 55 of them: past the
    // share of 256 KiB; paced, so that the socket's buffer never overflows.
    const std::vector<uint8_t> flood = fixture("many-records.bin");
    for (int i = 0; i < 55; ++i) {
      flooder.send(flood);
      if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = droppedAtPort5353();
    flooder.send(fixture("printer.bin"));
    for (int i = 0; i < 10; ++i) flooder.send(flood);
    other.send(fixture("raop.bin"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    result.dropped = droppedAtPort5353() - before;  // while our socket is open
    result.found = browser.finish();
  });
  worker.join();
  if (!result.ran) GTEST_SKIP() << "no network namespace of our own with two responders";
  std::set<std::string> names;
  for (const Advertisement& a : result.found.advertisements) names.insert(a.name);
  EXPECT_EQ(names, std::set<std::string>{"Living Room"});
  // The flooder's 11 at least; our own queries, which reach us from one of
  // the loopback's addresses, may be among the dropped too.
  EXPECT_GE(result.dropped, 11);
}

TEST(MdnsQuerierLinux, NoUsableSocketMeansNothingFound) {
  LocalInterface none;  // no addresses: nothing to open, nothing sent
  none.index = 1;
  BonjourDiscovery browser(none, makeMdnsQuerier(none));
  browser.start();
  const auto found = browser.finish();
  EXPECT_TRUE(found.advertisements.empty());
  EXPECT_FALSE(found.denied);
}

}  // namespace
}  // namespace veltrane
