// Test support: runs code in a forked child inside a fresh, private network
// namespace, where tests build interfaces, routes and neighbour entries that
// vanish with the child. Nothing outside the namespace is touched. Linux only.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::lab {

struct LabRun {
  enum class Outcome { ran, skipped, failed };
  Outcome outcome = Outcome::failed;
  /// What the body answered, why the run was skipped, or what failed.
  std::string text;
};

/// Thrown inside the child when building the lab fails.
struct LabFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Forks a child that enters a new network namespace and a private mount
/// namespace with its own /sys, makes sure the namespace holds nothing but
/// "lo", turns off the kernel's IPv6 link-local addresses, duplicate address
/// detection and router solicitations there, and runs `body`; its answer
/// comes back as text. Skipped unless run as root with namespaces available.
/// A child that outlives `limit` is killed.
LabRun inPrivateNamespace(const std::function<std::string()>& body,
                          std::chrono::seconds limit = std::chrono::seconds(60));

/// Inside the lab: runs /usr/sbin/ip with `arguments` split at spaces;
/// throws LabFailure with its messages when it fails.
void ip(std::string_view arguments);

/// Inside the lab: runs a program with its arguments; answers its standard
/// output and standard error, throws LabFailure when it fails.
std::string run(const std::vector<std::string>& command);

/// Inside the lab: waits until every named device reports its link as up (the
/// kernel passes carrier changes on with a delay); throws LabFailure after
/// five seconds.
void waitUntilRunning(const std::vector<std::string>& names);

/// Inside the lab: a tun or tap device attached to this process, so that it is
/// up and running (carrier on) for as long as this object lives.
class AttachedTun {
 public:
  enum class Mode { tun, tap };
  AttachedTun(const std::string& name, Mode mode);
  AttachedTun(const AttachedTun&) = delete;
  AttachedTun& operator=(const AttachedTun&) = delete;
  ~AttachedTun();

 private:
  int fd_ = -1;
};

}  // namespace veltrane::lab
