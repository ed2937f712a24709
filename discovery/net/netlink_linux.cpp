// rtnetlink dumps with libmnl: one fresh socket per dump, answers accepted only
// from the kernel, every receive bounded in time.
#include "discovery/net/netlink_linux.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

namespace veltrane {
namespace {

// Large enough for the biggest dump message the kernel writes (32 KiB).
constexpr std::size_t kReceiveSize = 32768;
// A dump answers at once; neither a silent kernel nor a process writing to
// our port may hold a scan pass for long.
constexpr timeval kReceiveTimeout{1, 0};
constexpr std::chrono::seconds kDumpLimit{2};
// Dumps of a busy table (links of containers coming and going) are marked
// interrupted now and then; one of a few runs goes through.
constexpr int kDumpAttempts = 4;

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

// The end of one run of a dump.
struct DumpEnd {
  bool complete = false;
  bool interrupted = false;
};

// Sends the dump request and hands every buffer of answers to `read` until
// the kernel ends the dump. Not complete when the socket fails, the kernel
// refuses or a receive times out.
template <class Reader>
DumpEnd dump(nlmsghdr* request, Reader read) {
  DumpEnd end;
  NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return end;
  const int fd = mnl_socket_get_fd(socket.get());
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout) != 0) {
    return end;
  }
  const DumpRequest expected{.sequence = request->nlmsg_seq = 1,
                             .portid = mnl_socket_get_portid(socket.get())};
  if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) return end;

  auto buffer = std::make_unique_for_overwrite<uint32_t[]>(kReceiveSize / sizeof(uint32_t));
  const auto deadline = std::chrono::steady_clock::now() + kDumpLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    sockaddr_nl sender{};
    iovec vector{buffer.get(), kReceiveSize};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    const ssize_t received = recvmsg(fd, &header, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return end;
    }
    if ((header.msg_flags & MSG_TRUNC) != 0) return end;
    // Another process may write to our port; only the kernel's answers count.
    if (header.msg_namelen != sizeof sender || sender.nl_pid != 0) continue;
    const std::span<const uint8_t> answers(reinterpret_cast<const uint8_t*>(buffer.get()),
                                           static_cast<std::size_t>(received));
    const DumpRead part = read(answers, expected);
    end.interrupted = end.interrupted || part.interrupted;
    if (part.state == DumpState::failed) return end;
    if (part.state == DumpState::done) {
      end.complete = true;
      return end;
    }
  }
  return end;
}

// Runs the dump again while the kernel marks it interrupted, each time with
// fresh records. An interrupted listing is still a whole one (a device that
// came or went meanwhile may be missing or doubled), so after the last try it
// stands rather than none.
template <class Record, class Reader>
std::optional<std::vector<Record>> dumpRecords(nlmsghdr* request, Reader read) {
  std::vector<Record> records;
  for (int attempt = 1;; ++attempt) {
    records.clear();
    const DumpEnd end = dump(request, [&](std::span<const uint8_t> answers, DumpRequest expected) {
      return read(answers, expected, records);
    });
    if (!end.complete) return std::nullopt;
    if (!end.interrupted || attempt == kDumpAttempts) return records;
  }
}

template <class Header>
struct Request {
  alignas(nlmsghdr) uint8_t bytes[256] = {};
  nlmsghdr* message;
  Header* header;

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  explicit Request(uint16_t type) {
    message = mnl_nlmsg_put_header(bytes);
    message->nlmsg_type = type;
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header = static_cast<Header*>(mnl_nlmsg_put_extra_header(message, sizeof(Header)));
  }
};

}  // namespace

std::optional<std::vector<LinkRecord>> linkRecords() {
  Request<ifinfomsg> request(RTM_GETLINK);
  request.header->ifi_family = AF_UNSPEC;
  return dumpRecords<LinkRecord>(request.message, [](auto answers, DumpRequest expected, auto& into) {
    return readLinkMessages(answers, expected, into);
  });
}

std::optional<std::vector<RouteRecord>> routeRecords(int family) {
  Request<rtmsg> request(RTM_GETROUTE);
  request.header->rtm_family = static_cast<uint8_t>(family);
  return dumpRecords<RouteRecord>(request.message, [&](auto answers, DumpRequest expected, auto& into) {
    return readRouteMessages(answers, expected, family, into);
  });
}

std::optional<std::vector<NexthopRecord>> nexthopRecords() {
  Request<nhmsg> request(RTM_GETNEXTHOP);
  request.header->nh_family = AF_UNSPEC;
  return dumpRecords<NexthopRecord>(request.message, [](auto answers, DumpRequest expected, auto& into) {
    return readNexthopMessages(answers, expected, into);
  });
}

std::optional<std::vector<NeighborRecord>> neighborRecords(uint32_t index) {
  Request<ndmsg> request(RTM_GETNEIGH);
  request.header->ndm_family = AF_UNSPEC;
  mnl_attr_put_u32(request.message, NDA_IFINDEX, index);
  return dumpRecords<NeighborRecord>(request.message, [&](auto answers, DumpRequest expected, auto& into) {
    return readNeighborMessages(answers, expected, index, into);
  });
}

}  // namespace veltrane
