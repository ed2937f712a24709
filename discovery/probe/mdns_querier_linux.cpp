// Linux sockets of our multicast DNS querier, on its serial loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <random>
#include <utility>

#include "discovery/net/addresses.h"
#include "discovery/probe/mdns_engine.h"
#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/probe_platform.h"
#include "discovery/probe/serial_loop_linux.h"

#include "discovery/net/clock.h"
#include "discovery/net/file_descriptor.h"

namespace veltrane {
namespace {


// The kernel's answer when a firewall rule or a security module keeps this
// process off the network; everything else is an ordinary failure.
bool refused(int error) { return error == EPERM || error == EACCES; }

struct Endpoint {
  FileDescriptor fd;
  int family = 0;
  bool legacyUnicast = false;
  sockaddr_storage group{};
  socklen_t groupLength = 0;
};

struct Opening {
  std::optional<Endpoint> endpoint;
  int error = 0;
};

template <class T>
bool setOption(int fd, int level, int name, const T& value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Port 5353 is ours only while no other program holds it: Linux hands a
// unicast datagram for a shared port to the newest socket alone, so sharing
// it would take a responder's unicast queries and answers. Once we hold it we
// allow sharing, so that a responder starting meanwhile can bind.
//
// When it is held, we share it at the group's address: only datagrams sent
// to the group reach such a socket, so the holder keeps every unicast one.
// Asked from port 5353, responders answer by multicast, and the group's
// traffic is all we need. Only a holder that shares the port with nobody
// makes us ask from an ephemeral port (one-shot legacy unicast, whose
// answers a responder cuts to 512 bytes).
bool bindQuerier(int fd, const sockaddr* any, const sockaddr* group, const sockaddr* ephemeral, socklen_t length,
                 bool* legacy) {
  const int on = 1;
  if (bind(fd, any, length) == 0) {
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, on);
    return true;
  }
  if (errno != EADDRINUSE) return false;
  if (setOption(fd, SOL_SOCKET, SO_REUSEADDR, on) && bind(fd, group, length) == 0) return true;
  *legacy = true;
  return bind(fd, ephemeral, length) == 0;
}

Opening openIPv4(uint32_t index) {
  FileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {std::nullopt, errno};
  Endpoint endpoint;
  endpoint.family = AF_INET;
  ip_mreqn membership{};
  inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
  membership.imr_ifindex = static_cast<int>(index);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(mdns::port);
  sockaddr_in group = any;
  group.sin_addr = membership.imr_multiaddr;
  sockaddr_in ephemeral{};
  ephemeral.sin_family = AF_INET;
  if (!bindQuerier(fd.get(), reinterpret_cast<sockaddr*>(&any), reinterpret_cast<sockaddr*>(&group),
                   reinterpret_cast<sockaddr*>(&ephemeral), sizeof any, &endpoint.legacyUnicast)) {
    return {std::nullopt, errno};
  }
  const int on = 1;
  const int off = 0;
  const int ttl = 255;
  if (!setOption(fd.get(), IPPROTO_IP, IP_PKTINFO, on) ||
      !setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, membership) ||
      !setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, ttl)) {
    return {std::nullopt, errno};
  }
  // Only the group joined here, on this interface, not every group any
  // other socket of the machine joined.
  setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, off);
  if (!endpoint.legacyUnicast &&
      !setOption(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, membership)) {
    return {std::nullopt, errno};
  }
  std::memcpy(&endpoint.group, &group, sizeof group);
  endpoint.groupLength = sizeof group;
  endpoint.fd = std::move(fd);
  return {std::move(endpoint), 0};
}

Opening openIPv6(uint32_t index) {
  FileDescriptor fd(socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {std::nullopt, errno};
  const int on = 1;
  const int off = 0;
  const int hops = 255;
  const int interface = static_cast<int>(index);
  setOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, on);
  Endpoint endpoint;
  endpoint.family = AF_INET6;
  ipv6_mreq membership{};
  inet_pton(AF_INET6, "ff02::fb", &membership.ipv6mr_multiaddr);
  membership.ipv6mr_interface = index;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(mdns::port);
  sockaddr_in6 group = any;
  group.sin6_addr = membership.ipv6mr_multiaddr;
  group.sin6_scope_id = index;
  sockaddr_in6 ephemeral{};
  ephemeral.sin6_family = AF_INET6;
  if (!bindQuerier(fd.get(), reinterpret_cast<sockaddr*>(&any), reinterpret_cast<sockaddr*>(&group),
                   reinterpret_cast<sockaddr*>(&ephemeral), sizeof any, &endpoint.legacyUnicast)) {
    return {std::nullopt, errno};
  }
  if (!setOption(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, on) ||
      !setOption(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, interface) ||
      !setOption(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops)) {
    return {std::nullopt, errno};
  }
  setOption(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, off);
  if (!endpoint.legacyUnicast &&
      !setOption(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, membership)) {
    return {std::nullopt, errno};
  }
  std::memcpy(&endpoint.group, &group, sizeof group);
  endpoint.groupLength = sizeof group;
  endpoint.fd = std::move(fd);
  return {std::move(endpoint), 0};
}

// The interface a datagram arrived on, from its packet information.
uint32_t arrivalInterface(msghdr& message) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
       control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(control), sizeof info);
      return static_cast<uint32_t>(info.ipi_ifindex);
    }
    if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(control), sizeof info);
      return info.ipi6_ifindex;
    }
  }
  return 0;
}

uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

class LinuxMdnsQuerier final : public MdnsQuerier {
 public:
  explicit LinuxMdnsQuerier(const LocalInterface& link) : link_(link) {
    std::vector<Opening> openings;
    if (!link.ipv4.empty()) openings.push_back(openIPv4(link.index));
    if (!link.ipv6.empty()) openings.push_back(openIPv6(link.index));
    bool allRefused = !openings.empty();
    bool legacy = false;
    for (Opening& opening : openings) {
      if (opening.endpoint) {
        legacy = legacy || opening.endpoint->legacyUnicast;
        endpoints_.push_back(std::move(*opening.endpoint));
        allRefused = false;
      } else if (!refused(opening.error)) {
        allRefused = false;
      }
    }
    if (endpoints_.empty()) openStatus_ = allRefused ? DnsSdStatus::policyDenied : DnsSdStatus::failed;

    engine_ = std::make_unique<mdns::Engine>(
        link, legacy, systemUptime,
        [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); });
    loop_.emplace([this] { return prepare(); }, [this](std::span<const pollfd> fds) { ready(fds); });
  }

  ~LinuxMdnsQuerier() override { loop_->stop(); }

  void runSynchronously(const std::function<void()>& task) override { loop_->runSynchronously(task); }

  Expected<QueryRef, DnsSdStatus> browse(uint32_t interfaceIndex, std::string_view type,
                                         std::string_view domain, BrowseHandler handler) override {
    if (openStatus_ != DnsSdStatus::ok) return unexpected(openStatus_);
    return handle(engine_->browse(interfaceIndex, type, domain, std::move(handler)));
  }

  Expected<QueryRef, DnsSdStatus> resolve(uint32_t interfaceIndex, std::string_view name,
                                          std::string_view type, std::string_view domain,
                                          ResolveHandler handler) override {
    if (openStatus_ != DnsSdStatus::ok) return unexpected(openStatus_);
    return handle(engine_->resolve(interfaceIndex, name, type, domain, std::move(handler)));
  }

  Expected<QueryRef, DnsSdStatus> addressInfo(uint32_t interfaceIndex, std::string_view hostName,
                                              AddressHandler handler) override {
    if (openStatus_ != DnsSdStatus::ok) return unexpected(openStatus_);
    return handle(engine_->addressInfo(interfaceIndex, hostName, std::move(handler)));
  }

 protected:
  void cancel(uint64_t id) override { engine_->cancel(id); }

 private:
  Expected<QueryRef, DnsSdStatus> handle(Expected<uint64_t, DnsSdStatus> started) {
    if (!started) return unexpected(started.error());
    return QueryRef(this, *started);
  }

  // Before each poll: answers from the cache, the questions due, and how
  // long until more are due.
  SerialLoop::Wait prepare() {
    engine_->deliverPending();
    sendDue();
    SerialLoop::Wait wait;
    if (auto next = engine_->nextDue()) {
      const double ms = std::ceil((*next - systemUptime()) * 1000.0);
      wait.timeoutMs = std::clamp(static_cast<int>(std::max(ms, 0.0)), 0, wait.timeoutMs);
    }
    for (const Endpoint& endpoint : endpoints_) wait.fds.push_back(pollfd{endpoint.fd.get(), POLLIN, 0});
    return wait;
  }

  void ready(std::span<const pollfd> fds) {
    for (const pollfd& fd : fds) {
      if ((fd.revents & POLLIN) != 0) drain(fd.fd);
    }
    // The responders that have used their share stop at the sockets. Where
    // the system refuses, the engine still refuses their datagrams itself.
    const std::vector<std::string>& refused = engine_->refusedResponders();
    if (refused.size() > filtered_) {
      filtered_ = refused.size();
      for (const Endpoint& endpoint : endpoints_) (void)refuseSenders(endpoint.fd, refused);
    }
  }

  void sendDue() {
    for (const mdns::Engine::Outgoing& message : engine_->due()) {
      bool sent = false;
      bool allRefused = !endpoints_.empty();
      for (const Endpoint& endpoint : endpoints_) {
        if (sendto(endpoint.fd.get(), message.bytes.data(), message.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&endpoint.group), endpoint.groupLength) >= 0) {
          sent = true;
        } else if (!refused(errno)) {
          allRefused = false;
        }
      }
      if (!sent && allRefused) engine_->sendFailed(message, DnsSdStatus::policyDenied);
    }
  }

  // Reads what is waiting, a bounded number of datagrams per wake-up.
  void drain(int fd) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage sender{};
      iovec data{buffer_.data(), buffer_.size()};
      alignas(cmsghdr) std::array<char, 256> control{};
      msghdr message{};
      message.msg_name = &sender;
      message.msg_namelen = sizeof sender;
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t length = recvmsg(fd, &message, 0);
      if (length < 0) return;
      if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
      auto text = numericAddress(reinterpret_cast<const sockaddr*>(&sender));
      if (!text) continue;
      engine_->receive(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(length)),
                       arrivalInterface(message), *text, portOf(sender));
    }
  }

  LocalInterface link_;
  std::vector<Endpoint> endpoints_;
  DnsSdStatus openStatus_ = DnsSdStatus::ok;
  std::mt19937_64 random_{std::random_device{}()};
  std::unique_ptr<mdns::Engine> engine_;
  std::array<uint8_t, mdns::maxMessageSize> buffer_{};
  /// How many of the engine's refused responders the sockets' filters drop.
  std::size_t filtered_ = 0;
  /// Last: it runs on the members above.
  std::optional<SerialLoop> loop_;
};

}  // namespace

std::unique_ptr<MdnsQuerier> makeMdnsQuerier(const LocalInterface& link) {
  return std::make_unique<LinuxMdnsQuerier>(link);
}

}  // namespace veltrane
