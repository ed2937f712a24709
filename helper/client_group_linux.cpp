// Linux glue for the client group: the group and user databases through the name service.
#include "helper/client_group.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

namespace veltrane::helper {

namespace {

std::optional<GroupEntry> groupNamed(const std::string& name, bool& failedToRead) {
  std::vector<char> buffer(4096);
  for (;;) {
    group entry {};
    group* found = nullptr;
    int error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Some name services say "not found" with an error number.
    if (error != 0 && error != ENOENT && error != ESRCH) failedToRead = true;
    if (found == nullptr) return std::nullopt;
    GroupEntry group{found->gr_gid, {}};
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      group.members.emplace_back(*member);
    }
    return group;
  }
}

// Only the bus thread enumerates the user database.
std::vector<std::string> usersWithPrimaryGroup(gid_t id) {
  std::vector<std::string> users;
  std::vector<char> buffer(16384);
  setpwent();
  for (;;) {
    passwd entry {};
    passwd* found = nullptr;
    int error = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) break;
    if (found->pw_gid == id) users.emplace_back(found->pw_name);
  }
  endpwent();
  return users;
}

}  // namespace

Result<gid_t, ClientGroupProblem> lookUpClientGroup(const std::string& name) {
  bool failedToRead = false;
  auto entry = groupNamed(name, failedToRead);
  if (failedToRead) return failed(ClientGroupProblem{"The group " + name + " could not be looked up."});
  return judgeClientGroup(name, entry, entry ? usersWithPrimaryGroup(entry->id) : std::vector<std::string>{});
}

}  // namespace veltrane::helper
