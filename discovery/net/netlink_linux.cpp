// rtnetlink dumps with libmnl: one fresh socket per dump, answers accepted only
// from the kernel, every receive bounded in time.
#include "discovery/net/netlink_linux.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace veltrane {
namespace {

// Large enough for the biggest dump message the kernel writes (32 KiB).
constexpr std::size_t kReceiveSize = 32768;
// A dump answers at once; neither a silent kernel nor a process writing to
// our port may hold a scan pass for long.
constexpr timeval kReceiveTimeout{1, 0};
constexpr std::chrono::seconds kDumpLimit{2};

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

// libmnl calls back through a C function pointer; these pass a lambda through.
template <class Handler>
int onMessage(const nlmsghdr* message, void* data) {
  (*static_cast<Handler*>(data))(message);
  return MNL_CB_OK;
}

template <class Handler>
int onAttribute(const nlattr* attribute, void* data) {
  (*static_cast<Handler*>(data))(attribute);
  return MNL_CB_OK;
}

template <class Handler>
void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, Handler handle) {
  mnl_attr_parse(message, static_cast<unsigned>(headerSize), onAttribute<Handler>, &handle);
}

template <class Handler>
void forEachNested(const nlattr* nest, Handler handle) {
  mnl_attr_parse_nested(nest, onAttribute<Handler>, &handle);
}

template <class Handler>
void forEachAttributeIn(const void* payload, std::size_t length, Handler handle) {
  mnl_attr_parse_payload(payload, length, onAttribute<Handler>, &handle);
}

bool isU32(const nlattr* attribute) { return mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0; }

std::string stringOf(const nlattr* attribute) {
  const auto* text = static_cast<const char*>(mnl_attr_get_payload(attribute));
  return std::string(text, strnlen(text, mnl_attr_get_payload_len(attribute)));
}

std::vector<uint8_t> bytesOf(const nlattr* attribute) {
  const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(attribute));
  return std::vector<uint8_t>(bytes, bytes + mnl_attr_get_payload_len(attribute));
}

// Dotted quad for 4 bytes, eight full groups for 16 (canonicalIP compresses
// them later), empty for any other length. Written by hand: inet_ntop goes
// through printf, which dominated reading a large neighbour table.
std::string addressText(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  char text[40];
  char* end = text;
  if (length == 4) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) *end++ = '.';
      const unsigned byte = bytes[i];
      if (byte >= 100) *end++ = static_cast<char>('0' + byte / 100);
      if (byte >= 10) *end++ = static_cast<char>('0' + byte / 10 % 10);
      *end++ = static_cast<char>('0' + byte % 10);
    }
  } else if (length == 16) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) {
      if (i > 0 && i % 2 == 0) *end++ = ':';
      *end++ = kDigits[bytes[i] >> 4];
      *end++ = kDigits[bytes[i] & 0x0f];
    }
  }
  return std::string(text, end);
}

std::string addressText(const nlattr* attribute) {
  return addressText(mnl_attr_get_payload(attribute), mnl_attr_get_payload_len(attribute));
}

// Sends the dump request and hands every answer to `handle` until the kernel
// ends the dump. False when the socket fails, the kernel refuses or a
// receive times out.
template <class Handler>
bool dump(nlmsghdr* request, Handler handle) {
  NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return false;
  const int fd = mnl_socket_get_fd(socket.get());
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout) != 0) {
    return false;
  }
  const unsigned portid = mnl_socket_get_portid(socket.get());
  const unsigned sequence = request->nlmsg_seq = 1;
  if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) return false;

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
      return false;
    }
    if ((header.msg_flags & MSG_TRUNC) != 0) return false;
    // Another process may write to our port; only the kernel's answers count.
    if (header.msg_namelen != sizeof sender || sender.nl_pid != 0) continue;
    const int result = mnl_cb_run(buffer.get(), static_cast<std::size_t>(received), sequence,
                                  portid, onMessage<Handler>, &handle);
    if (result == MNL_CB_STOP) return true;
    if (result < 0) return false;
  }
  return false;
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

template <class Header>
const Header* payloadOf(const nlmsghdr* message, uint16_t type) {
  if (message->nlmsg_type != type || mnl_nlmsg_get_payload_len(message) < sizeof(Header)) {
    return nullptr;
  }
  return static_cast<const Header*>(mnl_nlmsg_get_payload(message));
}

// The first hop of a multipath route: its interface and gateway.
void firstHop(const nlattr* multipath, RouteRecord& route) {
  const std::size_t length = mnl_attr_get_payload_len(multipath);
  if (length < sizeof(rtnexthop)) return;
  const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
  if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > length) return;
  route.outputIndex = static_cast<uint32_t>(hop->rtnh_ifindex);
  const auto* attributes = reinterpret_cast<const uint8_t*>(hop) + RTNH_ALIGN(sizeof(rtnexthop));
  const std::size_t attributesLength = hop->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop));
  forEachAttributeIn(attributes, attributesLength, [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == RTA_GATEWAY) route.gateway = addressText(attribute);
  });
}

}  // namespace

std::optional<std::vector<LinkRecord>> linkRecords() {
  Request<ifinfomsg> request(RTM_GETLINK);
  request.header->ifi_family = AF_UNSPEC;
  std::vector<LinkRecord> links;
  const bool complete = dump(request.message, [&](const nlmsghdr* message) {
    const auto* info = payloadOf<ifinfomsg>(message, RTM_NEWLINK);
    if (info == nullptr) return;
    LinkRecord link;
    link.index = static_cast<uint32_t>(info->ifi_index);
    link.type = info->ifi_type;
    forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
      switch (mnl_attr_get_type(attribute)) {
        case IFLA_IFNAME:
          link.name = stringOf(attribute);
          break;
        case IFLA_LINKINFO:
          forEachNested(attribute, [&](const nlattr* inner) {
            if (mnl_attr_get_type(inner) == IFLA_INFO_KIND) link.kind = stringOf(inner);
          });
          break;
      }
    });
    links.push_back(std::move(link));
  });
  if (!complete) return std::nullopt;
  return links;
}

std::optional<std::vector<RouteRecord>> routeRecords(int family) {
  Request<rtmsg> request(RTM_GETROUTE);
  request.header->rtm_family = static_cast<uint8_t>(family);
  std::vector<RouteRecord> routes;
  const bool complete = dump(request.message, [&](const nlmsghdr* message) {
    const auto* header = payloadOf<rtmsg>(message, RTM_NEWROUTE);
    if (header == nullptr || header->rtm_family != family) return;
    if ((header->rtm_flags & RTM_F_CLONED) != 0) return;
    RouteRecord route;
    route.table = header->rtm_table;
    route.prefixLength = header->rtm_dst_len;
    route.type = header->rtm_type;
    forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
      switch (mnl_attr_get_type(attribute)) {
        case RTA_TABLE:
          if (isU32(attribute)) route.table = mnl_attr_get_u32(attribute);
          break;
        case RTA_PRIORITY:
          if (isU32(attribute)) route.metric = mnl_attr_get_u32(attribute);
          break;
        case RTA_OIF:
          if (isU32(attribute)) route.outputIndex = mnl_attr_get_u32(attribute);
          break;
        case RTA_GATEWAY:
          route.gateway = addressText(attribute);
          break;
        case RTA_VIA:
          if (mnl_attr_get_payload_len(attribute) > sizeof(rtvia)) {
            const auto* via = static_cast<const rtvia*>(mnl_attr_get_payload(attribute));
            route.gateway =
                addressText(via->rtvia_addr, mnl_attr_get_payload_len(attribute) - sizeof(rtvia));
          }
          break;
        case RTA_MULTIPATH:
          firstHop(attribute, route);
          break;
      }
    });
    routes.push_back(std::move(route));
  });
  if (!complete) return std::nullopt;
  return routes;
}

std::optional<std::vector<NeighborRecord>> neighborRecords(uint32_t index) {
  Request<ndmsg> request(RTM_GETNEIGH);
  request.header->ndm_family = AF_UNSPEC;
  mnl_attr_put_u32(request.message, NDA_IFINDEX, index);
  std::vector<NeighborRecord> entries;
  const bool complete = dump(request.message, [&](const nlmsghdr* message) {
    const auto* header = payloadOf<ndmsg>(message, RTM_NEWNEIGH);
    if (header == nullptr) return;
    if (header->ndm_family != AF_INET && header->ndm_family != AF_INET6) return;
    if (static_cast<uint32_t>(header->ndm_ifindex) != index) return;
    NeighborRecord entry;
    entry.family = header->ndm_family;
    entry.index = index;
    entry.state = header->ndm_state;
    forEachAttribute(message, sizeof(ndmsg), [&](const nlattr* attribute) {
      switch (mnl_attr_get_type(attribute)) {
        case NDA_DST:
          entry.destination = addressText(attribute);
          break;
        case NDA_LLADDR:
          entry.linkLayer = bytesOf(attribute);
          break;
      }
    });
    if (!entry.destination.empty()) entries.push_back(std::move(entry));
  });
  if (!complete) return std::nullopt;
  return entries;
}

}  // namespace veltrane
