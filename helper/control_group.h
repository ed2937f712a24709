// A control group per command, so that every process a command starts can be ended at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "helper/process.h"

namespace veltrane::helper {

/// The processes of one command, also those that left its process group or
/// session. Made below the helper's own group where the system lets the helper
/// make groups; the command's process group is all there is elsewhere.
/// REQUIRES: external synchronization.
/// Does not cover: a command, running as root, that moves itself to another group.
class ControlGroup {
 public:
  /// A new, empty group; absent where none can be made.
  static std::optional<ControlGroup> create();

  ControlGroup(ControlGroup&& other) noexcept;
  ControlGroup& operator=(ControlGroup&& other) noexcept;
  ControlGroup(const ControlGroup&) = delete;
  ControlGroup& operator=(const ControlGroup&) = delete;
  ~ControlGroup() { remove(); }

  /// The group's "cgroup.procs" open for writing: a process that writes "0" to
  /// it joins the group. Invalid when it cannot be opened.
  FileDescriptor openMembership() const;
  /// Sends SIGKILL to every process in the group.
  void kill();
  /// Ends whatever is left in the group, waits for it to empty and removes it.
  void remove();

  const std::string& path() const { return path_; }

 private:
  explicit ControlGroup(std::string path) : path_(std::move(path)) {}

  std::string path_;  // empty once removed
};

/// The folder below which this process makes its groups (its own group in the
/// unified hierarchy), or absent when there is none.
std::optional<std::string> controlGroupParent();

/// The same from the texts of "/proc/self/mountinfo" and "/proc/self/cgroup".
std::optional<std::string> controlGroupParent(std::string_view mountInfo, std::string_view groups);

/// How the names of the groups that process `creator` makes begin.
std::string controlGroupPrefix(pid_t creator);

}  // namespace veltrane::helper
