// Signature checks of client executables on a worker thread, with a verdict cache and deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "helper/code_signature.h"
#include "helper/process.h"

namespace veltrane::helper {

/// What tells one version of a file from another: device, inode, size and the
/// modification, change and birth times to the nanosecond. The access time is
/// left out because reading the file for a check changes it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified[2] = {0, 0};
  std::int64_t changed[2] = {0, 0};
  std::int64_t born[2] = {0, 0};

  auto key() const {
    return std::tie(device, inode, size, modified[0], modified[1], changed[0], changed[1], born[0], born[1]);
  }
  bool operator==(const FileIdentity& other) const { return key() == other.key(); }
  bool operator<(const FileIdentity& other) const { return key() < other.key(); }
};

/// The identity of the open file `fd`; absent when it cannot be read.
std::optional<FileIdentity> identifyFile(int fd);

inline const SignatureError checkTimedOut{"The signature could not be checked in time."};

/// Checks signatures away from the thread that serves the bus, so a large or
/// forged file delays only the calls that wait for its verdict. Verdicts are
/// kept by file identity, so a file that has not changed costs one `statx`; one
/// verifier serves one requirement, which its `check` holds.
/// `verify` and `deliver` belong to one owner thread; the worker only checks files.
class SignatureVerifier {
 public:
  using Clock = std::chrono::steady_clock;
  using Verdict = Result<CodeIdentity, SignatureError>;
  using Done = std::function<void(const Verdict&)>;
  using Check = std::function<Verdict(int fd)>;

  /// `check` runs on the worker; `wake` is called there whenever a verdict is
  /// ready, and should make the owner call `deliver` soon.
  SignatureVerifier(Check check, std::function<void()> wake);
  /// Waits for the check in progress, which the size cap keeps short.
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  /// Calls `done` at once when the verdict on `file` is known; otherwise from a
  /// later `deliver`, with the verdict or, once `deadline` has passed, with
  /// `checkTimedOut`. One check serves every request for the same file.
  void verify(FileDescriptor file, Clock::time_point deadline, Done done);

  /// Completes every request whose verdict has arrived or whose deadline is
  /// not after `now`; the earliest deadline still waiting, if any.
  std::optional<Clock::time_point> deliver(Clock::time_point now);

 private:
  struct Waiter {
    FileIdentity file;
    Clock::time_point deadline;
    Done done;
  };
  struct Pending {
    FileIdentity file;
    FileDescriptor fd;
  };
  static constexpr std::size_t cacheCapacity = 256;

  void work();
  void remember(const FileIdentity& file, const Verdict& verdict);

  const Check check_;
  const std::function<void()> wake_;
  std::vector<Waiter> waiters_;  // the owner's alone

  std::mutex lock_;  // guards everything below
  std::condition_variable queued_;
  std::map<FileIdentity, Verdict> cache_;
  std::deque<Pending> queue_;
  std::set<FileIdentity> inFlight_;  // queued or being checked
  std::vector<std::pair<FileIdentity, Verdict>> finished_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace veltrane::helper
