// The probe round's sockets, clock, sleep and random source on Linux.
// <net/if.h> before <linux/icmp.h>, which otherwise redefines the interface flags.
#include <net/if.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "discovery/net/addresses.h"
#include "discovery/probe/probe_platform.h"
#include "discovery/probe/probe_round.h"

namespace veltrane {

namespace {

// An ICMP datagram socket gets a kernel-chosen echo identifier, which is
// harmless: the reply test reads only the marker.
int openSocket(int protocol) { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol); }

bool bindAddress(int descriptor, uint32_t address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  local.sin_addr.s_addr = htonl(address);
  return ::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// IP_UNICAST_IF sends through the interface without tying what arrives to
// it: with two cards on one link, either may receive the replies to the
// other's address (the kernel answers ARP for every local address on every
// card), and a socket tied to one card would drop those. Multicast leaves
// through the interface that IP_MULTICAST_IF names.
bool sendThrough(int descriptor, int family, uint32_t index) {
  const uint32_t networkOrder = htonl(index);
  if (family == AF_INET6) {
    return setsockopt(descriptor, IPPROTO_IPV6, IPV6_UNICAST_IF, &networkOrder, sizeof networkOrder) == 0;
  }
  return setsockopt(descriptor, IPPROTO_IP, IP_UNICAST_IF, &networkOrder, sizeof networkOrder) == 0;
}

bool makeNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setFlag(int descriptor, int level, int option) {
  const int on = 1;
  return setsockopt(descriptor, level, option, &on, sizeof on) == 0;
}

std::optional<sockaddr_in6> ipv6Target(std::string_view address, uint32_t index, uint16_t port) {
  const auto bytes = ipv6Bytes(address);
  if (!bytes) return std::nullopt;
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(port);
  std::memcpy(&target.sin6_addr, bytes->data(), 16);
  // A link-local address means something only on its own link.
  if (IN6_IS_ADDR_LINKLOCAL(&target.sin6_addr)) target.sin6_scope_id = index;
  return target;
}

// An ICMP error that the nudged device itself sent: destination unreachable,
// from the address the nudge went to. Our own kernel's reports (no hardware
// address found, say) name our own address as their sender.
std::optional<std::string> answerIn(msghdr& message, bool ipv6) {
  const auto* destination = static_cast<const sockaddr*>(message.msg_name);
  if (message.msg_namelen == 0) return std::nullopt;
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
       control = CMSG_NXTHDR(&message, control)) {
    const bool report = ipv6 ? control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_RECVERR
                             : control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_RECVERR;
    if (!report || control->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err error;
    std::memcpy(&error, CMSG_DATA(control), sizeof error);
    const bool unreachable = ipv6 ? error.ee_origin == SO_EE_ORIGIN_ICMP6 && error.ee_type == ICMPV6_DEST_UNREACH
                                  : error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_type == ICMP_DEST_UNREACH;
    if (!unreachable) continue;
    // The offender's address follows the report.
    const std::size_t room = control->cmsg_len - CMSG_LEN(sizeof error);
    sockaddr_storage offender{};
    std::memcpy(&offender, CMSG_DATA(control) + sizeof error, std::min(room, sizeof offender));
    const auto from = numericAddress(reinterpret_cast<const sockaddr*>(&offender));
    const auto to = numericAddress(destination);
    if (from && to && *from == *to) return from;
  }
  return std::nullopt;
}

}  // namespace

Socket scopedSocket(int protocol, const LocalInterface& link, const IPv4Network& network) {
  Socket socket(openSocket(protocol));
  if (!socket.valid()) return socket;
  const bool bound = bindAddress(socket.get(), network.address);
  const bool through = sendThrough(socket.get(), AF_INET, link.index);
  if (!bound || !through || !makeNonBlocking(socket.get())) return Socket();
  return socket;
}

NudgeSocket ipv4NudgeSocket(const LocalInterface& link, const IPv4Network& network) {
  NudgeSocket nudge;
  nudge.socket = Socket(openSocket(kProtocolUDP));
  if (!nudge.valid()) return nudge;
  if (!bindAddress(nudge.socket.get(), network.address) || !sendThrough(nudge.socket.get(), AF_INET, link.index) ||
      !setFlag(nudge.socket.get(), IPPROTO_IP, IP_RECVERR) || !makeNonBlocking(nudge.socket.get())) {
    return NudgeSocket();
  }
  return nudge;
}

NudgeSocket ipv6NudgeSocket(const LocalInterface& link) {
  NudgeSocket nudge;
  nudge.ipv6 = true;
  // The echo socket needs the process's group among the ping groups.
  nudge.socket = Socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  nudge.echo = nudge.valid();
  if (!nudge.valid()) nudge.socket = Socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!nudge.valid()) return NudgeSocket();
  if (!sendThrough(nudge.socket.get(), AF_INET6, link.index) ||
      (!nudge.echo && !setFlag(nudge.socket.get(), IPPROTO_IPV6, IPV6_RECVERR)) ||
      !makeNonBlocking(nudge.socket.get())) {
    return NudgeSocket();
  }
  return nudge;
}

void sendNudge(const NudgeSocket& socket, std::string_view address, uint32_t index, uint32_t marker,
               uint16_t sequence) {
  // An answer waiting on the error queue is also the socket's pending error,
  // which the next send would fail with instead of sending; reading it here
  // leaves the queue to receiveNudgeAnswer.
  int pending = 0;
  socklen_t size = sizeof pending;
  (void)getsockopt(socket.socket.get(), SOL_SOCKET, SO_ERROR, &pending, &size);
  if (!socket.ipv6) {
    const auto target = ipv4Value(address);
    if (target) sendDatagram(socket.socket, std::span<const uint8_t>(), *target, kDiscardPort);
    return;
  }
  const auto target = ipv6Target(address, index, socket.echo ? 0 : kDiscardPort);
  if (!target) return;
  // Type 128, code 0; the kernel fills in the checksum and the identifier.
  const uint8_t request[12] = {128, 0, 0, 0, 0, 0, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                               static_cast<uint8_t>(marker >> 24), static_cast<uint8_t>(marker >> 16),
                               static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker)};
  const std::size_t length = socket.echo ? sizeof request : 0;
  (void)::sendto(socket.socket.get(), request, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*target),
                 sizeof *target);
}

std::optional<std::string> receiveNudgeAnswer(const NudgeSocket& socket, uint32_t marker, std::span<uint8_t> buffer) {
  if (!socket.valid()) return std::nullopt;
  if (socket.echo) {
    // Echo replies: the kernel hands this socket only those with its identifier.
    for (std::size_t read = 0; read < kDatagramsPerDrain; ++read) {
      sockaddr_in6 sender{};
      socklen_t length = sizeof sender;
      const ssize_t n = ::recvfrom(socket.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &length);
      if (n < 0) return std::nullopt;
      const auto size = static_cast<std::size_t>(n);
      if (size < 12 || buffer[0] != 129 || buffer[1] != 0) continue;
      const uint32_t carried = uint32_t{buffer[8]} << 24 | uint32_t{buffer[9]} << 16 | uint32_t{buffer[10]} << 8 |
                               buffer[11];
      if (carried != marker) continue;
      if (auto address = numericAddress(reinterpret_cast<const sockaddr*>(&sender))) return address;
    }
    return std::nullopt;
  }
  for (std::size_t read = 0; read < kDatagramsPerDrain; ++read) {
    sockaddr_storage destination{};
    alignas(cmsghdr) char control[512];
    iovec data{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket.socket.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
    if (auto address = answerIn(message, socket.ipv6)) return address;
  }
  return std::nullopt;
}

Socket rawIcmpSocket() {
  Socket raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
  if (!raw.valid()) return raw;
  // A raw socket sees every ICMP message the host receives; keep echo replies only.
  icmp_filter filter{};
  filter.data = ~(1u << ICMP_ECHOREPLY);
  if (setsockopt(raw.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) return Socket();
  return raw;
}

void sendDatagramThrough(const Socket& socket, std::span<const uint8_t> bytes, uint32_t address,
                         uint32_t source, uint32_t index) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(address);
  iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &target;
  message.msg_namelen = sizeof target;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(index);
  info.ipi_spec_dst.s_addr = htonl(source);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  (void)::sendmsg(socket.get(), &message, MSG_DONTWAIT);
}

void tellUser(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

bool setMulticastInterface(const Socket& socket, uint32_t address) {
  const in_addr interfaceAddress{htonl(address)};
  return setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress,
                    sizeof interfaceAddress) == 0;
}

bool setMulticastTimeToLive(const Socket& socket, uint8_t ttl) {
  return setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
}

bool setReceiveBufferSize(const Socket& socket, int bytes) {
  return setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void sendDatagram(const Socket& socket, std::span<const uint8_t> bytes, uint32_t address,
                  uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(address);
  (void)::sendto(socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

std::optional<ReceivedDatagram> receiveDatagram(const Socket& socket, std::span<uint8_t> buffer) {
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  const ssize_t length = ::recvfrom(socket.get(), buffer.data(), buffer.size(),
                                    MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                                    &senderLength);
  if (length <= 0) return std::nullopt;
  if (sender.sin_family != AF_INET) return std::nullopt;
  return ReceivedDatagram{static_cast<std::size_t>(length), ntohl(sender.sin_addr.s_addr)};
}

namespace {

// A classic BPF program that compares the source address in the IP header
// with each sender's, a short block per sender that drops on a match and
// otherwise goes on to the next.
std::vector<sock_filter> refusalFilter(int family, std::span<const std::string> senders) {
  // A word of the IP header, and a comparison that skips `unequal` instructions on a mismatch.
  const auto load = [](int offset) {
    return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_NET_OFF + offset)};
  };
  const auto equals = [](uint32_t value, uint8_t unequal) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, unequal, value};
  };
  const auto returns = [](uint32_t bytes) { return sock_filter{BPF_RET | BPF_K, 0, 0, bytes}; };
  const auto word = [](const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  };
  std::vector<sock_filter> program;
  std::size_t refused = 0;
  for (const std::string& sender : senders) {
    if (refused == kRefusedSendersPerSocket) break;
    if (family == AF_INET) {
      const auto value = ipv4Value(sender);
      if (!value) continue;
      // The source address is at byte 12 of the IPv4 header.
      program.push_back(load(12));
      program.push_back(equals(*value, 1));
      program.push_back(returns(0));
      ++refused;
    } else {
      const auto bytes = ipv6Bytes(sender);
      if (!bytes) continue;
      // The source address is bytes 8 to 23 of the IPv6 header: four words,
      // a mismatch in any skips what is left of the block.
      for (int i = 0; i < 4; ++i) {
        program.push_back(load(8 + 4 * i));
        program.push_back(equals(word(bytes->data() + 4 * i), static_cast<uint8_t>(2 * (3 - i) + 1)));
      }
      program.push_back(returns(0));
      ++refused;
    }
  }
  program.push_back(returns(0xFFFFFFFF));
  return program;
}

}  // namespace

bool refuseSenders(const Socket& socket, std::span<const std::string> senders) {
  int family = 0;
  socklen_t length = sizeof family;
  if (getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) return false;
  if (family != AF_INET && family != AF_INET6) return false;
  std::vector<sock_filter> program = refusalFilter(family, senders);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return setsockopt(socket.get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

void randomBytes(std::span<uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == buffer.size()) return;
  std::random_device device;  // getrandom(2) unavailable: the library's own entropy source
  for (; filled < buffer.size(); ++filled) buffer[filled] = static_cast<uint8_t>(device());
}

}  // namespace veltrane
