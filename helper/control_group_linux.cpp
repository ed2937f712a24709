// Linux glue for command groups: the unified control group hierarchy and its cgroup.kill.
#include "helper/control_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrane::helper {

namespace {

// Long enough for killed processes to finish exiting.
constexpr auto emptyingBound = std::chrono::seconds(2);

bool writeText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written = write(fd, text.data(), text.size());
  close(fd);
  return written == static_cast<ssize_t>(text.size());
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream split(line);
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

struct Mount {
  std::string root;  // the folder of the hierarchy that is mounted
  std::string point;
};

// The mount of the unified hierarchy, from lines of the form
// "id parent dev root point options [tags] - type source options".
std::optional<Mount> unifiedMount(std::string_view mountInfo) {
  std::istringstream mounts{std::string(mountInfo)};
  for (std::string line; std::getline(mounts, line);) {
    auto words = fields(line);
    auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || separator == words.end() || separator + 1 == words.end()) continue;
    if (*(separator + 1) != "cgroup2") continue;
    // Escaped characters (\040 and the like) would need decoding; such a mount is not used.
    if (words[3].find('\\') != std::string::npos || words[4].find('\\') != std::string::npos) continue;
    return Mount{words[3], words[4]};
  }
  return std::nullopt;
}

// The group in the unified hierarchy: the "0::" line.
std::optional<std::string> unifiedGroup(std::string_view groups) {
  std::istringstream lines{std::string(groups)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::string readText(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string randomName() {
  std::random_device random;
  std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return hex;
}

}  // namespace

std::optional<std::string> controlGroupParent() {
  return controlGroupParent(readText("/proc/self/mountinfo"), readText("/proc/self/cgroup"));
}

std::optional<std::string> controlGroupParent(std::string_view mountInfo, std::string_view groups) {
  auto mount = unifiedMount(mountInfo);
  auto own = unifiedGroup(groups);
  if (!mount || !own || own->empty() || own->front() != '/') return std::nullopt;
  std::string root = mount->root == "/" ? "" : mount->root;
  if (own->compare(0, root.size(), root) != 0) return std::nullopt;
  std::string below = own->substr(root.size());
  if (!below.empty() && below.front() != '/') return std::nullopt;
  if (below == "/") below.clear();
  return mount->point + below;
}

std::string controlGroupPrefix(pid_t creator) { return "veltrane-" + std::to_string(creator) + "-"; }

std::optional<ControlGroup> ControlGroup::create() {
  auto parent = controlGroupParent();
  if (!parent) return std::nullopt;
  std::string path = *parent + "/" + controlGroupPrefix(getpid()) + randomName();
  if (mkdir(path.c_str(), 0755) != 0) return std::nullopt;
  ControlGroup group(path);
  // Without cgroup.kill (before Linux 5.14) a group cannot end its processes at once.
  if (access((path + "/cgroup.kill").c_str(), W_OK) != 0) return std::nullopt;
  return group;
}

ControlGroup::ControlGroup(ControlGroup&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ControlGroup& ControlGroup::operator=(ControlGroup&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

FileDescriptor ControlGroup::openMembership() const {
  if (path_.empty()) return FileDescriptor();
  return FileDescriptor(open((path_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
}

void ControlGroup::kill() {
  if (!path_.empty()) writeText(path_ + "/cgroup.kill", "1");
}

void ControlGroup::remove() {
  if (path_.empty()) return;
  kill();
  auto deadline = std::chrono::steady_clock::now() + emptyingBound;
  while (rmdir(path_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  path_.clear();
}

}  // namespace veltrane::helper
