// The client group: a system group that only the application's set-group-ID executable gives a process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "helper/result.h"

namespace veltrane::helper {

/// Why the group cannot tell the application from other programs; a sentence for the log.
struct ClientGroupProblem {
  std::string reason;
  bool operator==(const ClientGroupProblem&) const = default;
};

/// A group as the system's group database lists it.
struct GroupEntry {
  gid_t id = 0;
  std::vector<std::string> members;
};

/// The group's ID when it can vouch for a client: it exists (`entry`), lists no
/// members and is the primary group of no user (`primaryOf`). A process then has
/// the group only by running an executable that is set-group-ID to it.
Result<gid_t, ClientGroupProblem> judgeClientGroup(const std::string& name, const std::optional<GroupEntry>& entry,
                                                   const std::vector<std::string>& primaryOf);

/// `judgeClientGroup` on the system's group and user databases.
/// RELIES ON: the name service's answers now; a member added later is seen at
/// the next look-up. DOES NOT SEE: a process given the group by root itself
/// (setgid, or a login whose primary group it is made to be later).
Result<gid_t, ClientGroupProblem> lookUpClientGroup(const std::string& name);

}  // namespace veltrane::helper
