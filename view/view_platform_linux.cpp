// The view's child process, terminal and output on Linux.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "view/view_platform.h"

namespace veltrane::view {
namespace {

constexpr const char* kToolName = "veltrane_local_devices";

/// Both ends of a pipe, closed on every path.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  int takeRead() { return std::exchange(read, -1); }
};

[[noreturn]] void runChild(const std::string& program, const std::vector<std::string>& arguments, int output,
                           int report, pid_t parent) {
  // The tool ends with the view, however the view ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  if (dup2(output, STDOUT_FILENO) < 0) _exit(127);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execvp(program.c_str(), argv.data());
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::variant<ToolProcess, ViewError> ToolProcess::start(const std::string& program,
                                                        const std::vector<std::string>& arguments) {
  Pipe output;
  Pipe report;  // carries errno when exec fails; closes by itself when it succeeds
  if (output.read < 0 || report.read < 0) return ViewError{"cannot make a pipe for " + program};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return ViewError{"cannot start " + program + ": " + std::strerror(errno)};
  if (pid == 0) runChild(program, arguments, output.write, report.write, parent);
  close(std::exchange(report.write, -1));
  close(std::exchange(output.write, -1));
  int error = 0;
  ssize_t got;
  do {
    got = read(report.read, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof error) {
    waitpid(pid, nullptr, 0);
    return ViewError{"cannot run " + program + ": " + std::strerror(error)};
  }
  return ToolProcess(pid, output.takeRead());
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      pending_(std::move(other.pending_)),
      ended_(other.ended_) {}

ToolProcess::~ToolProcess() {
  if (output_ >= 0) close(output_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> ToolProcess::nextLine() {
  for (;;) {
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    char buffer[65536];
    const ssize_t got = read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
    } else {
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

int ToolProcess::wait() {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0) return 127;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string toolProgram() {
  if (const char* set = std::getenv("VELTRANE_LOCAL_DEVICES"); set && *set) return set;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / kToolName;
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return kToolName;
}

std::optional<TerminalSize> terminalSize() {
  if (!isatty(STDOUT_FILENO)) return std::nullopt;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return TerminalSize{80, 24};
  return TerminalSize{size.ws_col, size.ws_row};
}

bool writeOut(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace veltrane::view
