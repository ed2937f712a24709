// Whether the client group can vouch for the application: no members, nobody's primary group.
#include "helper/client_group.h"

namespace veltrane::helper {

namespace {

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

Result<gid_t, ClientGroupProblem> judgeClientGroup(const std::string& name, const std::optional<GroupEntry>& entry,
                                                   const std::vector<std::string>& primaryOf) {
  if (!entry) return failed(ClientGroupProblem{"There is no group " + name + "."});
  // The bus lists supplementary groups among a connection's groups, and a login
  // starts with its primary group: either would pass for the application.
  if (!entry->members.empty()) {
    return failed(ClientGroupProblem{"The group " + name + " has members (" + listed(entry->members) + ")."});
  }
  if (!primaryOf.empty()) {
    return failed(ClientGroupProblem{"The group " + name + " is the primary group of " + listed(primaryOf) + "."});
  }
  return entry->id;
}

}  // namespace veltrane::helper
