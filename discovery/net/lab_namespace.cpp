// Private network namespaces for tests: fork, unshare, check, run, report.
#include "discovery/net/lab_namespace.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace veltrane::lab {
namespace {

constexpr int kSkipped = 77;
constexpr int kFailed = 3;

using Clock = std::chrono::steady_clock;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

[[noreturn]] void finish(int fd, int status, std::string_view text) {
  writeAll(fd, text);
  ::_exit(status);
}

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Only "lo" exists in a namespace that was just made.
bool holdsOnlyLoopback() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  bool onlyLoopback = true;
  for (const struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
    onlyLoopback = onlyLoopback && std::strcmp(entry->if_name, "lo") == 0;
  }
  if_freenameindex(names);
  return onlyLoopback;
}

void writeSetting(const std::string& path, const char* value) {
  std::ofstream file(path);
  file << value;
  if (!file.flush()) throw LabFailure("cannot write " + path);
}

// The child's side: everything here happens in the new namespaces only.
[[noreturn]] void child(int fd, const std::function<std::string()>& body) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) finish(fd, kSkipped, errorText("unshare"));
  // Private propagation first, so the fresh /sys is never seen outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    finish(fd, kSkipped, errorText("making mounts private"));
  }
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    finish(fd, kSkipped, errorText("mounting sysfs"));
  }
  if (!holdsOnlyLoopback()) finish(fd, kSkipped, "the new namespace is not empty");
  try {
    for (const char* setting : {"accept_dad", "dad_transmits", "router_solicitations"}) {
      writeSetting(std::string("/proc/sys/net/ipv6/conf/default/") + setting, "0");
    }
    writeSetting("/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1");
    finish(fd, 0, body());
  } catch (const std::exception& error) {
    finish(fd, kFailed, error.what());
  } catch (...) {
    finish(fd, kFailed, "unknown exception");
  }
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

LabRun inPrivateNamespace(const std::function<std::string()>& body, std::chrono::seconds limit) {
  if (::geteuid() != 0) return {LabRun::Outcome::skipped, "needs root"};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {LabRun::Outcome::failed, errorText("pipe")};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return {LabRun::Outcome::failed, errorText("fork")};
  }
  if (pid == 0) {
    ::close(ends[0]);
    child(ends[1], body);
  }
  ::close(ends[1]);

  const auto deadline = Clock::now() + limit;
  std::string text;
  bool timedOut = false;
  char buffer[4096];
  while (true) {
    pollfd ready{ends[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, millisecondsUntil(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      timedOut = true;
      break;
    }
    const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(ends[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return {LabRun::Outcome::failed, "the lab did not finish in time"};
  if (!WIFEXITED(status)) return {LabRun::Outcome::failed, "the lab ended abnormally: " + text};
  switch (WEXITSTATUS(status)) {
    case 0:
      return {LabRun::Outcome::ran, text};
    case kSkipped:
      return {LabRun::Outcome::skipped, text};
    default:
      return {LabRun::Outcome::failed, text};
  }
}

std::string run(const std::vector<std::string>& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw LabFailure(errorText("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  std::vector<std::string> copy = command;
  std::vector<char*> argv;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(ends[0], buffer, sizeof buffer)) != 0) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;
      output.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(ends[0]);
  if (spawned != 0) throw LabFailure("cannot start " + command.front());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& word : command) line += word + " ";
    throw LabFailure(line + "failed: " + output);
  }
  return output;
}

void ip(std::string_view arguments) {
  std::vector<std::string> command{"/usr/sbin/ip"};
  for (std::string& word : words(arguments)) command.push_back(std::move(word));
  run(command);
}

void waitUntilRunning(const std::vector<std::string>& names) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (const std::string& name : names) {
    while (true) {
      std::ifstream file("/sys/class/net/" + name + "/operstate");
      std::string state;
      file >> state;
      if (state == "up" || state == "unknown") break;
      if (Clock::now() >= deadline) throw LabFailure(name + " is not running: " + state);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void waitForCarrierLoss(const std::string& name) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::ifstream carrier("/sys/class/net/" + name + "/carrier");
    std::string value;
    if (!std::getline(carrier, value) || value == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HeldNamespace::HeldNamespace() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw LabFailure(errorText("pipe"));
  holder_ = ::fork();
  if (holder_ < 0) throw LabFailure(errorText("fork"));
  if (holder_ == 0) {
    ::close(ends[0]);
    const char ready = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!::write(ends[1], &ready, 1);
    ::close(ends[1]);
    // Ends with its parent, whatever happens to the parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (true) ::pause();
  }
  ::close(ends[1]);
  char ready = 'n';
  while (::read(ends[0], &ready, 1) < 0 && errno == EINTR) {
  }
  ::close(ends[0]);
  if (ready != 'y') throw LabFailure("cannot hold another network namespace");
}

HeldNamespace::~HeldNamespace() {
  if (holder_ <= 0) return;
  ::kill(holder_, SIGKILL);
  while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void HeldNamespace::ip(std::string_view arguments) const {
  std::vector<std::string> command{"/usr/bin/nsenter", "-t", std::to_string(holder_), "-n", "/usr/sbin/ip"};
  for (std::string& word : words(arguments)) command.push_back(std::move(word));
  run(command);
}

void HeldNamespace::sysctl(const std::string& path, const std::string& value) const {
  run({"/usr/bin/nsenter", "-t", std::to_string(holder_), "-n", "/bin/sh", "-c",
       "echo '" + value + "' > /proc/sys/net/" + path});
}

pid_t HeldNamespace::spawn(const std::function<void()>& body) const {
  const int own = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) throw LabFailure(errorText("the held namespace"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setns(own, CLONE_NEWNET) != 0) ::_exit(kFailed);
    try {
      body();
    } catch (...) {
      ::_exit(kFailed);
    }
    ::_exit(0);
  }
  ::close(own);
  if (child < 0) throw LabFailure(errorText("fork"));
  return child;
}

AttachedTun::AttachedTun(const std::string& name, Mode mode) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw LabFailure(errorText("/dev/net/tun"));
  ifreq request{};
  request.ifr_flags = static_cast<short>((mode == Mode::tun ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
    const std::string message = errorText("TUNSETIFF");
    ::close(fd_);
    throw LabFailure(message);
  }
}

AttachedTun::~AttachedTun() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace veltrane::lab
