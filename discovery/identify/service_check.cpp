// The service check: refusals first, a neighbour check before and after, and
// all six connection attempts sharing one 0.65-second budget.
#include "discovery/identify/service_check.h"

#include <poll.h>


#include <nlohmann/json.hpp>

#include "discovery/identify/tcp_connect.h"
#include "discovery/net/addresses.h"
#include "discovery/net/clock.h"

namespace veltrane {
namespace {

constexpr double kBudget = 0.65;

bool inNeighborTable(CheckEnvironment& environment, const LocalInterface& link, const std::string& ip,
                     const std::string& mac) {
  for (const Neighbor& n : environment.neighbors(link)) {
    if (n.ip == ip && n.hardware == mac) return true;
  }
  return false;
}

struct Pending {
  CommonService service;
  PendingConnection connection;
};

}  // namespace

const std::vector<CommonService>& CommonService::supported() {
  static const std::vector<CommonService> table = {
      {445, "SMB file sharing"}, {554, "RTSP video streaming"}, {631, "IPP printing"},
      {3389, "Remote Desktop"},  {5900, "Screen Sharing or VNC"}, {9100, "Direct printing"},
  };
  return table;
}

void to_json(nlohmann::json& j, const ServiceCheckResult& value) {
  j = {{"address", value.address}, {"services", value.services}, {"checkedAt", value.checkedAt}};
  if (value.identity) j["identity"] = *value.identity;
}

std::optional<DeviceIdentity> serviceIdentity(const std::set<uint16_t>& ports) {
  auto has = [&](uint16_t port) { return ports.count(port) > 0; };
  if (has(631) && has(9100)) {
    return DeviceIdentity{"Printer", "Printer", "Likely",
                          {"Both IPP and direct printing accepted a connection."}};
  }
  if (has(3389) && has(445)) {
    return DeviceIdentity{"Computer", "Windows PC", "Possible",
                          {"Remote Desktop and SMB responded. These services can run on other systems."}};
  }
  if (has(631) || has(9100)) {
    return DeviceIdentity{"Printer", "Printer", "Possible",
                          {"A common printing service accepted a connection."}};
  }
  if (has(554)) {
    return DeviceIdentity{"Media device", "Streaming device", "Possible",
                          {"The RTSP port responded. Cameras and media devices can both use it."}};
  }
  return std::nullopt;
}

Expected<ServiceCheckResult, NeighborChanged> checkServices(const std::string& interface,
                                                            const std::string& address,
                                                            const std::string& hardware,
                                                            CheckEnvironment& environment) {
  // 1. - 3. Refusals, all before any connection.
  if (!isInterfaceName(interface)) return unexpected(NeighborChanged{});
  std::optional<LocalInterface> link;
  for (LocalInterface& candidate : environment.localInterfaces()) {
    if (candidate.id == interface) {
      link = std::move(candidate);
      break;
    }
  }
  if (!link) return unexpected(NeighborChanged{});
  const std::optional<std::string> ip = canonicalIP(address, interface);
  if (!ip) return unexpected(NeighborChanged{});
  if (!isLocalServiceCheckAddress(*ip) || !link->directlyConnected(*ip) ||
      link->addresses.count(*ip) > 0) {
    return unexpected(NeighborChanged{});
  }
  const std::optional<std::string> mac = hardwareAddress(hardware);
  if (!mac) return unexpected(NeighborChanged{});

  // 4.
  if (!inNeighborTable(environment, *link, *ip, *mac)) return unexpected(NeighborChanged{});

  // 5. Every attempt starts before any waiting.
  std::set<uint16_t> open;
  std::vector<Pending> pending;
  for (const CommonService& service : CommonService::supported()) {
    PendingConnection connection(*link, *ip, service.port);
    if (connection.state() == PendingConnection::State::connected) open.insert(service.port);
    if (connection.state() == PendingConnection::State::inProgress) {
      pending.push_back({service, std::move(connection)});
    }
  }

  // 6. One budget for all of them on the monotonic clock.
  std::vector<pollfd> entries;
  for (const Pending& p : pending) entries.push_back({p.connection.descriptor(), POLLOUT, 0});
  const double deadline = systemUptime() + kBudget;
  auto active = [&] {
    for (const pollfd& entry : entries) {
      if (entry.fd >= 0) return true;
    }
    return false;
  };
  while (active()) {
    const double left = deadline - systemUptime();
    if (left <= 0) break;
    const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(left * 1000));
    if (ready <= 0) break;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      if ((entries[i].revents & POLLOUT) != 0 && pending[i].connection.succeeded()) {
        open.insert(pending[i].service.port);
      }
      entries[i].fd = -1;
    }
  }

  // 7. The device must still be there; the pending sockets close with `pending`.
  if (!inNeighborTable(environment, *link, *ip, *mac)) return unexpected(NeighborChanged{});

  // 8. - 12.
  ServiceCheckResult result;
  result.address = *ip;
  for (const CommonService& service : CommonService::supported()) {
    if (open.count(service.port) > 0) {
      result.services.push_back(std::string(service.name) + " (TCP " + std::to_string(service.port) + ")");
    }
  }
  result.identity = serviceIdentity(open);
  result.checkedAt = currentTime();
  return result;
}

}  // namespace veltrane
