// One command of the helper: started as a child process, watched, limited and cancellable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "helper/command_request.h"
#include "helper/process.h"
#include "helper/result.h"

namespace veltrane::helper {

class TaskGroup;

inline constexpr const char* outputLimitMessage = "Command output exceeded the 16 MB limit.";
inline constexpr const char* timeLimitMessage = "The command exceeded its time limit.";

/// A running or finished command. Its three background tasks (output collector,
/// waiter, time limit) share it; the collector and the waiter keep it alive, the
/// time limit and the forced kill do not. Safe for concurrent use.
class CommandJob : public std::enable_shared_from_this<CommandJob> {
 public:
  static constexpr std::size_t outputLimit = 16777216;
  static constexpr std::size_t readBufferSize = 16384;

  /// Validates the request and starts the program and the three tasks; returns
  /// without waiting for the program.
  static Result<std::shared_ptr<CommandJob>, HelperError> create(const CommandRequest& request);

  /// Asks the program's process group to end: SIGTERM now, SIGKILL two seconds
  /// later if the same program has still not been reaped. Safe at any time.
  void cancel();

  CommandSnapshot readSnapshot() const;

  /// The snapshot's `finished`, without copying the output.
  bool finished() const;

  CommandJob(const CommandJob&) = delete;
  CommandJob& operator=(const CommandJob&) = delete;

 private:
  struct Private {};

 public:
  CommandJob(Private, const std::string& identifier);

 private:
  void collectOutput(FileDescriptor readEnd, const std::shared_ptr<TaskGroup>& group);
  void waitForProgram(pid_t program, const std::shared_ptr<TaskGroup>& group);
  static void timeLimitReached(const std::weak_ptr<CommandJob>& job);
  static void forceKill(const std::weak_ptr<CommandJob>& job, pid_t program);

  mutable std::mutex lock_;  // guards snapshot_, child_ and expired_
  CommandSnapshot snapshot_;
  pid_t child_ = 0;  // 0 before the start and once the program has been reaped
  bool expired_ = false;
};

}  // namespace veltrane::helper
