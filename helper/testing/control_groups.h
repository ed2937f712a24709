// Test support: whether this machine lets the helper's commands join groups of their own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include "helper/control_group.h"

namespace veltrane::helper {

/// True when a group can be made and a child of this process can join it, as a
/// command's start does; elsewhere commands are held by their process group alone.
inline bool controlGroupsWork() {
  auto group = ControlGroup::create();
  if (!group) return false;
  FileDescriptor membership = group->openMembership();
  if (!membership.valid()) return false;
  pid_t child = fork();
  if (child == 0) _exit(write(membership.get(), "0", 1) == 1 ? 0 : 1);
  if (child < 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace veltrane::helper
