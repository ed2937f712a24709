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

#include <sys/types.h>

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

/// Inside the lab: waits, at most five seconds, until device `name` reports
/// that it has lost its carrier (the kernel flags a link's routes when it gets
/// round to the change).
void waitForCarrierLoss(const std::string& name);

/// Inside the lab: one more network namespace, for a switch or a host on it,
/// held by a sleeping child of this process for as long as this object
/// lives. Devices are moved into it with `ip link set DEV netns <pid()>`.
class HeldNamespace {
 public:
  HeldNamespace();
  HeldNamespace(const HeldNamespace&) = delete;
  HeldNamespace& operator=(const HeldNamespace&) = delete;
  ~HeldNamespace();

  pid_t pid() const { return holder_; }
  /// Runs /usr/sbin/ip there with `arguments` split at spaces; throws
  /// LabFailure when it fails.
  void ip(std::string_view arguments) const;
  /// Writes a value to a file of /proc/sys/net there (a path below it).
  void sysctl(const std::string& path, const std::string& value) const;
  /// Runs `body` in a forked child that has entered the namespace, and
  /// returns the child's pid; the child ends when `body` returns. Fork before
  /// this process starts threads of its own.
  pid_t spawn(const std::function<void()>& body) const;

 private:
  pid_t holder_ = -1;
};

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
