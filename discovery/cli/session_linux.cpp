// The real session environment on Linux: kernel facts, the probe round, the
// registry files, CLOCK_MONOTONIC, the wall clock and getrandom.
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "discovery/cli/session.h"
#include "discovery/probe/probe_round.h"

namespace veltrane {

std::vector<LocalInterface> SystemEnvironment::localInterfaces() { return veltrane::localInterfaces(); }

PrimaryInterfaces SystemEnvironment::primaryInterfaces() { return veltrane::primaryInterfaces(); }

std::vector<Neighbor> SystemEnvironment::neighbors(const LocalInterface& on) {
  return veltrane::neighbors(on);
}

DiscoveryResult SystemEnvironment::discover(const LocalInterface& on, bool probe) {
  return veltrane::discover(on, probe);
}

VendorDatabase SystemEnvironment::installedVendors() { return VendorDatabase::installed(); }

std::optional<double> SystemEnvironment::cachedVendorDate() {
  const auto path = VendorDatabase::cache();
  if (!path) return std::nullopt;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

double SystemEnvironment::uptime() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double SystemEnvironment::now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string SystemEnvironment::newUUID() { return randomUUID(); }

std::string randomUUID() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;  // cannot happen on a supported kernel
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace veltrane
