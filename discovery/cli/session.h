// The discovery session: the state "scan" and "watch" carry between passes,
// and one pass.
#pragma once

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/cli/device_rows.h"
#include "discovery/cli/output.h"
#include "discovery/net/neighbors.h"
#include "discovery/probe/advertisement.h"
#include "discovery/probe/probe_round.h"

namespace veltrane {

inline constexpr double kProbeInterval = 22;

/// Where a pass gets the system's facts and its clocks. The real one asks the
/// kernel and the network; tests substitute fixtures and a fake clock.
class SessionEnvironment {
 public:
  virtual ~SessionEnvironment() = default;
  virtual std::vector<LocalInterface> localInterfaces() = 0;
  virtual PrimaryInterfaces primaryInterfaces() = 0;
  /// Every entry the neighbour tables hold, confirmed or not.
  virtual std::vector<Neighbor> neighbors(const LocalInterface& on) = 0;
  /// One probe round; `routers` are the link's routers the session knows of.
  virtual DiscoveryResult discover(const LocalInterface& on, bool probe,
                                   const std::set<std::string>& routers) = 0;
  virtual VendorDatabase installedVendors() = 0;
  /// Modification time of the cached registry file; absent when unknown.
  virtual std::optional<double> cachedVendorDate() = 0;
  /// Seconds since boot, monotonic.
  virtual double uptime() = 0;
  /// Seconds since 1970.
  virtual double now() = 0;
  /// A random version 4 UUID in upper case.
  virtual std::string newUUID() = 0;
};

/// The real environment; its probe rounds use what `kept` holds.
class SystemEnvironment final : public SessionEnvironment {
 public:
  explicit SystemEnvironment(KeptSockets& kept) : kept_(kept) {}
  std::vector<LocalInterface> localInterfaces() override;
  PrimaryInterfaces primaryInterfaces() override;
  std::vector<Neighbor> neighbors(const LocalInterface& on) override;
  DiscoveryResult discover(const LocalInterface& on, bool probe, const std::set<std::string>& routers) override;
  VendorDatabase installedVendors() override;
  std::optional<double> cachedVendorDate() override;
  double uptime() override;
  double now() override;
  std::string newUUID() override;

 private:
  KeptSockets& kept_;
};

struct DiscoverySession {
  std::string activeScope;
  std::string linkIdentity;
  double lastProbe = -std::numeric_limits<double>::infinity();
  TrackedDevices tracked;
  VendorDatabase vendorDB;
  std::optional<double> cachedVendorDate;
  bool initialized = false;

  /// The initial state: a fresh link identity and the installed registry,
  /// with the cached file's date it was loaded at.
  static DiscoverySession create(SessionEnvironment& environment);

  /// One pass. May print the early snapshot itself; fails only when that print fails.
  Expected<Snapshot, EmitError> scan(const std::string& preferred, SessionEnvironment& environment,
                                     Output& output);
};

/// The interface a pass scans for `selector`: for "auto" the first primary
/// interface (`primaryIds` in order) that the inventory holds, else the first
/// with an IPv4 network, else the first; for any other selector the interface
/// of that id. Nothing when there is none. "info" names the choice of "auto"
/// with this same function.
const LocalInterface* chooseInterface(const std::string& selector, const std::vector<LocalInterface>& inventory,
                                      const std::vector<std::string>& primaryIds);

/// The entries of a neighbour reading that are evidence of presence: those
/// their device confirmed, and those whose device answered the round
/// (`answered`, empty for a reading before it).
std::vector<Neighbor> presentNeighbors(std::vector<Neighbor> held, const std::set<std::string>& answered);

/// Seconds "watch" sleeps after a pass that took `passDuration` seconds.
double watchSleep(double passDuration);

}  // namespace veltrane
