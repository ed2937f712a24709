// Child processes of the helper: the output pipe, the start in a clean state, waiting and signals.
#pragma once

#include <sys/types.h>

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

/// Starts `argv[0]` (an absolute path, no search) with exactly `argv` and
/// `environment`: standard input from "/dev/null", standard output and standard
/// error both the pipe's write end, working directory "/", a new process group
/// whose ID is the child's own, and no descriptor other than 0, 1 and 2.
/// Fails with the error number of the start.
Result<pid_t, int> spawnInOwnGroup(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& environment,
                                   const OutputPipe& pipe);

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
