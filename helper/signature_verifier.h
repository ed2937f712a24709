// Signature checks of client executables on a worker thread, with a verdict cache and deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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
/// forged file delays only the calls that wait for its verdict. The promise: no
/// user can keep another user's call from its verdict for longer than one check
/// of someone else's file (which the size cap keeps short) plus the check of its
/// own. Files are checked one at a time, the users who wait taking turns, each
/// user's files in the order asked. Verdicts are kept by file identity, so a file
/// that has not changed costs one `statx`; when the cache is full, the verdict
/// used longest ago gives way. One verifier serves one requirement, which its
/// `check` holds. `verify` and `deliver` belong to one owner thread; the worker
/// only checks files.
class SignatureVerifier {
 public:
  using Clock = std::chrono::steady_clock;
  using Verdict = Result<CodeIdentity, SignatureError>;
  using Done = std::function<void(const Verdict&)>;
  /// One file's check, a slice at a time: each call does a little more, and
  /// gives the verdict once there is one.
  using Slices = std::function<std::optional<Verdict>()>;
  /// Begins the check of the open file `fd`, which stays open until it ends.
  using Check = std::function<Slices(int fd)>;
  /// A check made in one slice.
  using WholeCheck = std::function<Verdict(int fd)>;

  static constexpr std::size_t defaultCacheCapacity = 256;
  /// How much of a file one slice of its check reads: a few milliseconds' work.
  static constexpr std::size_t sliceBytes = std::size_t{4} << 20;

  /// `check` runs on the worker; `wake` is called there whenever a verdict is
  /// ready, and should make the owner call `deliver` soon.
  SignatureVerifier(Check check, std::function<void()> wake, std::size_t cacheCapacity = defaultCacheCapacity);
  SignatureVerifier(WholeCheck check, std::function<void()> wake, std::size_t cacheCapacity = defaultCacheCapacity);
  /// Waits for the slice in progress.
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  /// Calls `done` at once when the verdict on the file `identity`, open as
  /// `file`, is known; otherwise from a later `deliver`, with the verdict or,
  /// once `deadline` has passed, with `checkTimedOut`. `user` is who waits: the
  /// turn in which the file is checked is that user's. One check serves every
  /// request for the same file; a file nobody waits for any more is not checked
  /// further.
  void verify(FileDescriptor file, const FileIdentity& identity, uid_t user, Clock::time_point deadline, Done done);

  /// Completes every request whose verdict has arrived or whose deadline is
  /// not after `now`; the earliest deadline still waiting, if any.
  std::optional<Clock::time_point> deliver(Clock::time_point now);

 private:
  struct Waiter {
    FileIdentity file;
    uid_t user;
    Clock::time_point deadline;
    Done done;
  };
  struct Pending {
    FileIdentity file;
    FileDescriptor fd;
    Slices slices;  // once its check has begun
  };
  using Recent = std::list<std::pair<FileIdentity, Verdict>>;

  void work();
  std::optional<std::pair<uid_t, Pending>> nextSlice();  // REQUIRES: lock_ held
  void remember(const FileIdentity& file, const Verdict& verdict);  // REQUIRES: lock_ held
  void forget(const FileIdentity& file);  // REQUIRES: lock_ held

  const Check check_;
  const std::function<void()> wake_;
  const std::size_t capacity_;
  std::vector<Waiter> waiters_;  // the owner's alone

  std::mutex lock_;  // guards everything below
  std::condition_variable queued_;
  Recent recent_;  // the cached verdicts, the one used last first
  std::map<FileIdentity, Recent::iterator> cache_;
  std::map<uid_t, std::deque<Pending>> queues_;  // each waiting user's files, none empty
  std::deque<uid_t> turns_;  // the users in queues_, whose turn comes first first
  std::optional<uid_t> lastServed_;
  std::set<FileIdentity> begun_;  // files whose check has begun and not ended
  std::optional<std::pair<uid_t, FileIdentity>> slicing_;  // the slice on the worker now
  bool abandoned_ = false;  // nobody waits for the file of that slice any more
  std::vector<std::pair<FileIdentity, Verdict>> finished_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace veltrane::helper
