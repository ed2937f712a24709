// One command of the helper: started as a child process, watched, limited and cancellable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "helper/base64.h"
#include "helper/command_request.h"
#include "helper/control_group.h"
#include "helper/process.h"
#include "helper/result.h"

namespace veltrane::helper {

class TaskGroup;

/// Also when the output stops earlier, where its text would no longer fit a reply.
inline constexpr const char* outputLimitMessage = "Command output exceeded the 16 MB limit.";
inline constexpr const char* timeLimitMessage = "The command exceeded its time limit.";

/// How the processes of a command are held together so that they can be ended.
enum class Containment {
  controlGroupWherePossible,  // a control group of its own, else the process group alone
  processGroupOnly,
};

/// A running or finished command. Its three background tasks (output collector,
/// waiter, time limit) share it; the collector and the waiter keep it alive, the
/// time limit and the forced kill do not. Safe for concurrent use.
class CommandJob : public std::enable_shared_from_this<CommandJob> {
 public:
  static constexpr std::size_t outputLimit = 16777216;
  static constexpr std::size_t readBufferSize = 16384;

  /// Validates the request and starts the program and the three tasks; returns
  /// without waiting for the program.
  static Result<std::shared_ptr<CommandJob>, HelperError> create(
      const CommandRequest& request, Containment containment = Containment::controlGroupWherePossible);

  /// Asks the program's process group to end: SIGTERM now and, two seconds later
  /// if the same program has still not been reaped, SIGKILL to the group and to
  /// the command's control group; collection then stops even if a process that
  /// escaped both still holds the output pipe. Safe at any time.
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

  mutable std::mutex lock_;  // guards snapshot_, encodedOutput_, child_ and expired_
  CommandSnapshot snapshot_;
  EscapedBase64Length encodedOutput_;  // of snapshot_.output
  pid_t child_ = 0;  // 0 before the start and once the program has been reaped
  bool expired_ = false;
  // Both set before the tasks start. The group is used under lock_ while child_
  // is set and by the waiter alone once it is 0.
  std::optional<StopSignal> stopCollecting_;
  std::optional<ControlGroup> controlGroup_;
};

}  // namespace veltrane::helper
