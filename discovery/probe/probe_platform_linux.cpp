// The probe round's sockets, clock, sleep and random source on Linux.
// <net/if.h> before <linux/icmp.h>, which otherwise redefines the interface flags.
#include <net/if.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "discovery/probe/probe_platform.h"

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

// SO_BINDTODEVICE keeps both directions on the interface and needs no
// privilege on a socket not yet tied to a device (Linux 5.7 and later);
// older kernels still let IP_UNICAST_IF pick the outgoing interface.
bool bindInterface(int descriptor, uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) != nullptr &&
      setsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, name,
                 static_cast<socklen_t>(std::strlen(name))) == 0) {
    return true;
  }
  const uint32_t networkOrder = htonl(index);
  return setsockopt(descriptor, IPPROTO_IP, IP_UNICAST_IF, &networkOrder, sizeof networkOrder) ==
         0;
}

}  // namespace

Socket scopedSocket(int protocol, const LocalInterface& link, const IPv4Network& network) {
  Socket socket(openSocket(protocol));
  if (!socket.valid()) return socket;
  const bool bound = bindAddress(socket.get(), network.address);
  const bool tied = bindInterface(socket.get(), link.index);
  if (!bound || !tied) return Socket();
  const int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Socket();
  return socket;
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
