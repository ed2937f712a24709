// The real session environment: kernel facts, the probe round, the registry
// files, the two clocks and random UUIDs.
#include <sys/stat.h>

#include "discovery/cli/session.h"
#include "discovery/net/clock.h"
#include "discovery/probe/probe_messages.h"
#include "discovery/probe/probe_round.h"

namespace veltrane {

std::vector<LocalInterface> SystemEnvironment::localInterfaces() { return veltrane::localInterfaces(); }

PrimaryInterfaces SystemEnvironment::primaryInterfaces() { return veltrane::primaryInterfaces(); }

std::vector<Neighbor> SystemEnvironment::neighbors(const LocalInterface& on) {
  return veltrane::neighborTable(on);
}

DiscoveryResult SystemEnvironment::discover(const LocalInterface& on, bool probe,
                                            const std::set<std::string>& routers) {
  return veltrane::discover(on, probe, kept_, routers);
}

VendorDatabase SystemEnvironment::installedVendors() { return VendorDatabase::installed(); }

std::optional<double> SystemEnvironment::cachedVendorDate() {
  const auto path = VendorDatabase::cache();
  if (!path) return std::nullopt;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

double SystemEnvironment::uptime() { return systemUptime(); }

double SystemEnvironment::now() { return currentTime(); }

std::string SystemEnvironment::newUUID() { return randomUUID(); }

}  // namespace veltrane
