// Child processes of the helper: the output pipe, the start in a clean state, waiting and signals.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "helper/result.h"

namespace veltrane::helper {

/// Owns one file descriptor and closes it when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset();

 private:
  int fd_ = -1;
};

struct OutputPipe {
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
};

/// A pipe whose ends are not inherited by anything the helper starts. Fails with
/// the system error number.
Result<OutputPipe, int> makeOutputPipe();

/// Wakes a reader waiting in `readUnlessStopped`, for good. Safe to raise from any thread.
class StopSignal {
 public:
  /// Fails with the system error number.
  static Result<StopSignal, int> make();
  void raise() const;
  int get() const { return fd_.get(); }

 private:
  explicit StopSignal(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

/// Reads from `from` like `read`, waiting until data or end of file arrive or
/// `stop` is raised; once it is, only data already waiting is returned, and then
/// 0 as at end of file, even while a writer still holds the other end.
ssize_t readUnlessStopped(const FileDescriptor& from, const StopSignal& stop, void* buffer, std::size_t size);

/// Starts `argv[0]` (an absolute path, no search) with exactly `argv` and
/// `environment`: standard input from "/dev/null", standard output and standard
/// error both the pipe's write end, working directory "/", a new process group
/// whose ID is the child's own, no descriptor other than 0, 1 and 2, every
/// signal at its default action (but for glibc's own two, 32 and 33, which its
/// posix_spawn leaves ignored) and none blocked. Fails with the error number of
/// the start.
Result<pid_t, int> spawnInOwnGroup(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& environment,
                                   const OutputPipe& pipe);

/// As `spawnInOwnGroup`, but the program starts as a member of the control group
/// whose "cgroup.procs" `groupProcesses` holds open for writing: it joins before
/// the program runs, so nothing the program starts is born outside (where the
/// system refuses, it starts outside). A fork, as posix_spawn cannot place a
/// child in a group; the child's start is otherwise the same.
Result<pid_t, int> spawnInOwnGroupJoining(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment, const OutputPipe& pipe,
                                          const FileDescriptor& groupProcesses);

/// Blocks until `child` has ended but leaves it unreaped, so its process ID (and
/// with it the ID of its process group) cannot be recycled yet. 0 or the error number.
int waitForExit(pid_t child);

/// Reaps a child that has ended; the raw wait status, or the error number.
Result<int, int> reap(pid_t child);

/// Sends `signal` to the process group whose ID is `group`.
void signalGroup(pid_t group, int signal);

/// The home folder of root on this system.
std::string rootHome();

}  // namespace veltrane::helper
