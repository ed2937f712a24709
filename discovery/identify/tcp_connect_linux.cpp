// TCP connection attempts on Linux. SO_BINDTOIFINDEX ties a socket to the
// interface by its index (unprivileged for an unbound socket since Linux 5.7),
// so an interface renamed between the inventory and the connect, or another
// one taking its name, cannot redirect it. Where it is refused the row is
// dropped: IP_UNICAST_IF does not steer a TCP connect, whose SYN would follow
// the routing table, maybe to another device than the one just found in this
// interface's neighbour table.
#include "discovery/identify/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "discovery/net/addresses.h"
#include "discovery/net/text.h"

namespace veltrane {
namespace {

bool bindToInterface(int fd, const LocalInterface& link) {
  // Index 0 would undo a binding rather than make one.
  if (link.index == 0 || link.index > static_cast<uint32_t>(INT32_MAX)) return false;
  const int index = static_cast<int>(link.index);
  return setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0;
}

}  // namespace

PendingConnection::PendingConnection(const LocalInterface& link, const std::string& ip,
                                     uint16_t port) {
  const auto v4 = ipv4Value(ip);
  const int family = v4 ? AF_INET : AF_INET6;
  socket_ = Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket_.valid()) return;
  const int fd = socket_.get();
  if (!bindToInterface(fd, link) || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    socket_.close();
    return;
  }
  int result;
  if (v4) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    destination.sin_addr.s_addr = htonl(*v4);
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  } else {
    sockaddr_in6 destination{};
    destination.sin6_family = AF_INET6;
    destination.sin6_port = htons(port);
    destination.sin6_flowinfo = 0;
    if (inet_pton(AF_INET6, ip.c_str(), &destination.sin6_addr) != 1) {
      socket_.close();
      return;
    }
    destination.sin6_scope_id = startsWith(ip, "fe80:") ? link.index : 0;
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  }
  if (result == 0) {
    state_ = State::connected;
    socket_.close();
  } else if (errno == EINPROGRESS) {
    state_ = State::inProgress;
  } else {
    socket_.close();
  }
}

bool PendingConnection::succeeded() const {
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(descriptor(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace veltrane
