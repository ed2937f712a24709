// The rtnetlink answer readers. Message lengths are checked here, unsigned,
// before libmnl looks inside a message: libmnl's own walk compares them as
// signed int and would take a length of 2^31 or more for a short one.
#include "discovery/net/netlink_messages_linux.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>

namespace veltrane {
namespace {

// libmnl calls back through a C function pointer; this passes a lambda through.
template <class Handler>
int onAttribute(const nlattr* attribute, void* data) {
  (*static_cast<Handler*>(data))(attribute);
  return MNL_CB_OK;
}

// The attributes up to the message's own length: libmnl's walk would go on to
// its aligned length, past the end of a buffer that ends with the message.
template <class Handler>
void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, Handler handle) {
  const auto* start = static_cast<const uint8_t*>(mnl_nlmsg_get_payload_offset(message, headerSize));
  const std::size_t used = static_cast<std::size_t>(start - reinterpret_cast<const uint8_t*>(message));
  if (used >= message->nlmsg_len) return;
  mnl_attr_parse_payload(start, message->nlmsg_len - used, onAttribute<Handler>, &handle);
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

std::string viaText(const nlattr* attribute) {
  const std::size_t length = mnl_attr_get_payload_len(attribute);
  if (length <= sizeof(rtvia)) return {};
  const auto* via = static_cast<const rtvia*>(mnl_attr_get_payload(attribute));
  return addressText(via->rtvia_addr, length - sizeof(rtvia));
}

template <class Header>
const Header* payloadOf(const nlmsghdr* message, uint16_t type) {
  if (message->nlmsg_type != type || mnl_nlmsg_get_payload_len(message) < sizeof(Header)) {
    return nullptr;
  }
  return static_cast<const Header*>(mnl_nlmsg_get_payload(message));
}

// A dump ends with NLMSG_DONE, whose payload, when present, is the dump's
// error number (0 or negative).
DumpState doneState(const nlmsghdr* message) {
  int error = 0;
  if (mnl_nlmsg_get_payload_len(message) >= sizeof error) {
    std::memcpy(&error, mnl_nlmsg_get_payload(message), sizeof error);
  }
  return error < 0 ? DumpState::failed : DumpState::done;
}

// An error answer of 0 is an acknowledgement, which ends a request as well.
DumpState errorState(const nlmsghdr* message) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(nlmsgerr)) return DumpState::failed;
  int error = 0;
  std::memcpy(&error, mnl_nlmsg_get_payload(message), sizeof error);
  return error == 0 ? DumpState::done : DumpState::failed;
}

bool belongsTo(const nlmsghdr* message, DumpRequest request) {
  const bool sequence = request.sequence == 0 || message->nlmsg_seq == 0 ||
                        message->nlmsg_seq == request.sequence;
  const bool port =
      request.portid == 0 || message->nlmsg_pid == 0 || message->nlmsg_pid == request.portid;
  return sequence && port;
}

// Hands every data message of the buffer to `read`, in order.
template <class Reader>
DumpRead walk(std::span<const uint8_t> buffer, DumpRequest request, Reader read) {
  DumpRead result;
  // Message lengths are 32-bit, and so is any buffer a socket read can fill.
  if (buffer.size() > std::numeric_limits<uint32_t>::max()) {
    result.state = DumpState::failed;
    return result;
  }
  // Headers and attributes are read in place, so they need their alignment.
  std::vector<uint32_t> aligned;
  const uint8_t* bytes = buffer.data();
  if (!buffer.empty() && reinterpret_cast<uintptr_t>(bytes) % alignof(nlmsghdr) != 0) {
    aligned.resize(buffer.size() / sizeof(uint32_t) + 1);
    std::copy(buffer.begin(), buffer.end(), reinterpret_cast<uint8_t*>(aligned.data()));
    bytes = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  std::size_t offset = 0;
  while (offset < buffer.size()) {
    const std::size_t left = buffer.size() - offset;
    const auto* message = reinterpret_cast<const nlmsghdr*>(bytes + offset);
    if (left < sizeof(nlmsghdr) || message->nlmsg_len < sizeof(nlmsghdr) ||
        message->nlmsg_len > left || !belongsTo(message, request)) {
      result.state = DumpState::failed;
      return result;
    }
    if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) result.interrupted = true;
    switch (message->nlmsg_type) {
      case NLMSG_DONE:
        result.state = doneState(message);
        return result;
      case NLMSG_ERROR:
        result.state = errorState(message);
        return result;
      case NLMSG_OVERRUN:
        result.state = DumpState::failed;
        return result;
      default:
        if (message->nlmsg_type >= NLMSG_MIN_TYPE) read(message);
    }
    offset += std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), left);
  }
  return result;
}

RouteHop multipathHop(const rtnexthop& header, const uint8_t* attributes, std::size_t length) {
  RouteHop hop;
  hop.outputIndex = static_cast<uint32_t>(header.rtnh_ifindex);
  hop.flags = header.rtnh_flags;
  forEachAttributeIn(attributes, length, [&](const nlattr* attribute) {
    switch (mnl_attr_get_type(attribute)) {
      case RTA_GATEWAY:
        hop.gateway = addressText(attribute);
        break;
      case RTA_VIA:
        hop.gateway = viaText(attribute);
        break;
    }
  });
  return hop;
}

// Every hop of RTA_MULTIPATH up to the first that does not fit.
std::vector<RouteHop> multipathHops(const nlattr* multipath) {
  std::vector<RouteHop> hops;
  const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(multipath));
  std::size_t left = mnl_attr_get_payload_len(multipath);
  constexpr std::size_t kHeader = RTNH_ALIGN(sizeof(rtnexthop));
  while (left >= kHeader) {
    rtnexthop header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.rtnh_len < kHeader || header.rtnh_len > left) break;
    hops.push_back(multipathHop(header, bytes + kHeader, header.rtnh_len - kHeader));
    const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(header.rtnh_len), left);
    bytes += step;
    left -= step;
  }
  return hops;
}

std::optional<NeighborAges> agesOf(const nlattr* attribute) {
  if (mnl_attr_get_payload_len(attribute) < sizeof(nda_cacheinfo)) return std::nullopt;
  nda_cacheinfo info;
  std::memcpy(&info, mnl_attr_get_payload(attribute), sizeof info);
  return NeighborAges{info.ndm_confirmed, info.ndm_used, info.ndm_updated};
}

}  // namespace

DumpRead readLinkMessages(std::span<const uint8_t> buffer, DumpRequest request,
                           std::vector<LinkRecord>& into) {
  return walk(buffer, request, [&](const nlmsghdr* message) {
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
        case IFLA_MASTER:
          if (isU32(attribute)) link.master = mnl_attr_get_u32(attribute);
          break;
        case IFLA_LINKINFO:
          forEachNested(attribute, [&](const nlattr* inner) {
            if (mnl_attr_get_type(inner) == IFLA_INFO_KIND) link.kind = stringOf(inner);
          });
          break;
      }
    });
    into.push_back(std::move(link));
  });
}

DumpRead readRouteMessages(std::span<const uint8_t> buffer, DumpRequest request, int family,
                            std::vector<RouteRecord>& into) {
  return walk(buffer, request, [&](const nlmsghdr* message) {
    const auto* header = payloadOf<rtmsg>(message, RTM_NEWROUTE);
    if (header == nullptr || header->rtm_family != family) return;
    if ((header->rtm_flags & RTM_F_CLONED) != 0) return;
    RouteRecord route;
    route.table = header->rtm_table;
    route.prefixLength = header->rtm_dst_len;
    route.sourcePrefixLength = header->rtm_src_len;
    route.type = header->rtm_type;
    // The low byte of a route's flags holds the RTNH_F_* flags of its own hop.
    route.hop.flags = header->rtm_flags & 0xff;
    forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
      switch (mnl_attr_get_type(attribute)) {
        case RTA_TABLE:
          if (isU32(attribute)) route.table = mnl_attr_get_u32(attribute);
          break;
        case RTA_PRIORITY:
          if (isU32(attribute)) route.metric = mnl_attr_get_u32(attribute);
          break;
        case RTA_OIF:
          if (isU32(attribute)) route.hop.outputIndex = mnl_attr_get_u32(attribute);
          break;
        case RTA_GATEWAY:
          route.hop.gateway = addressText(attribute);
          break;
        case RTA_VIA:
          route.hop.gateway = viaText(attribute);
          break;
        case RTA_MULTIPATH:
          route.multipath = multipathHops(attribute);
          break;
        case RTA_NH_ID:
          if (isU32(attribute)) route.nexthopId = mnl_attr_get_u32(attribute);
          break;
      }
    });
    into.push_back(std::move(route));
  });
}

DumpRead readNexthopMessages(std::span<const uint8_t> buffer, DumpRequest request,
                             std::vector<NexthopRecord>& into) {
  return walk(buffer, request, [&](const nlmsghdr* message) {
    const auto* header = payloadOf<nhmsg>(message, RTM_NEWNEXTHOP);
    if (header == nullptr) return;
    NexthopRecord nexthop;
    nexthop.flags = header->nh_flags;
    forEachAttribute(message, sizeof(nhmsg), [&](const nlattr* attribute) {
      switch (mnl_attr_get_type(attribute)) {
        case NHA_ID:
          if (isU32(attribute)) nexthop.id = mnl_attr_get_u32(attribute);
          break;
        case NHA_OIF:
          if (isU32(attribute)) nexthop.outputIndex = mnl_attr_get_u32(attribute);
          break;
        case NHA_GATEWAY:
          nexthop.gateway = addressText(attribute);
          break;
        case NHA_BLACKHOLE:
          nexthop.blackhole = true;
          break;
        case NHA_GROUP: {
          // Copied member by member: the payload need not be aligned for them.
          const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(attribute));
          const std::size_t count = mnl_attr_get_payload_len(attribute) / sizeof(nexthop_grp);
          for (std::size_t i = 0; i < count; ++i) {
            nexthop_grp member;
            std::memcpy(&member, bytes + i * sizeof member, sizeof member);
            nexthop.group.push_back(member.id);
          }
          break;
        }
      }
    });
    if (nexthop.id != 0) into.push_back(std::move(nexthop));
  });
}

DumpRead readNeighborMessages(std::span<const uint8_t> buffer, DumpRequest request,
                               uint32_t index, std::vector<NeighborRecord>& into) {
  return walk(buffer, request, [&](const nlmsghdr* message) {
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
        case NDA_CACHEINFO:
          entry.ages = agesOf(attribute);
          break;
      }
    });
    if (!entry.destination.empty()) into.push_back(std::move(entry));
  });
}

}  // namespace veltrane
