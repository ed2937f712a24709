// The view's child process, signals, terminal and output on Linux.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "view/view_platform.h"

namespace veltrane::view {
namespace {

constexpr const char* kToolName = "veltrane_local_devices";
// A line of the tool's standard error longer than this is shown in pieces.
constexpr std::size_t kErrorLineLimit = 4096;
constexpr std::size_t kReadSize = 65536;

volatile sig_atomic_t caughtSignal = 0;

void noteSignal(int signal) { caughtSignal = signal; }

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
                           int error, int report, pid_t parent) {
  // The tool ends with the view, however the view ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  // A process group of its own, so that whatever the tool starts ends with
  // it; it reads nothing, so it never needs the terminal's foreground.
  setpgid(0, 0);
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0) _exit(127);
  if (dup2(output, STDOUT_FILENO) < 0 || dup2(error, STDERR_FILENO) < 0) _exit(127);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execvp(program.c_str(), argv.data());
  const int failure = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &failure, sizeof failure);
  _exit(127);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

ToolEnd endOf(int status) {
  if (WIFSIGNALED(status)) return ToolEnd{.status = 128 + WTERMSIG(status), .signal = WTERMSIG(status)};
  return ToolEnd{.status = WIFEXITED(status) ? WEXITSTATUS(status) : 127, .signal = 0};
}

/// The first line of `pending` without its line feed, taken out; nothing
/// while no line feed has come.
std::optional<std::string> takeLine(std::string& pending) {
  const std::size_t end = pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending.substr(0, end);
  pending.erase(0, end + 1);
  return line;
}

/// Whether the first line of `pending`, ended or not, is longer than `limit`.
bool firstLineLonger(const std::string& pending, std::size_t limit) {
  return pending.size() > limit && pending.find('\n') > limit;
}

int millisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}


}  // namespace

std::string ToolEnd::description() const {
  if (signal == 0) return "ended with status " + std::to_string(status);
  const char* name = strsignal(signal);
  return "was ended by signal " + std::to_string(signal) + (name != nullptr ? " (" + std::string(name) + ")" : "");
}

std::variant<ToolProcess, ViewError> ToolProcess::start(const std::string& program,
                                                        const std::vector<std::string>& arguments) {
  Pipe output;
  Pipe error;
  Pipe report;  // carries errno when exec fails; closes by itself when it succeeds
  if (output.read < 0 || error.read < 0 || report.read < 0) return ViewError{"cannot make a pipe for " + program};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return ViewError{"cannot start " + program + ": " + std::strerror(errno)};
  if (pid == 0) runChild(program, arguments, output.write, error.write, report.write, parent);
  setpgid(pid, pid);  // as the child does, whichever comes first
  close(std::exchange(report.write, -1));
  close(std::exchange(output.write, -1));
  close(std::exchange(error.write, -1));
  int failure = 0;
  ssize_t got;
  do {
    got = read(report.read, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof failure) {
    waitpid(pid, nullptr, 0);
    return ViewError{"cannot run " + program + ": " + std::strerror(failure)};
  }
  return ToolProcess(pid, pidfdOpen(pid), output.takeRead(), error.takeRead());
}

ToolProcess::ToolProcess(int pid, int pidfd, int output, int error) : pid_(pid), pidfd_(pidfd) {
  output_.fd = output;
  error_.fd = error;
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      output_(std::exchange(other.output_, {})),
      error_(std::exchange(other.error_, {})),
      end_(std::move(other.end_)) {}

ToolProcess::~ToolProcess() { stop(); }

void ToolProcess::closeStreams() {
  for (Stream* stream : {&output_, &error_}) {
    if (stream->fd >= 0) close(std::exchange(stream->fd, -1));
  }
}

bool ToolProcess::hasEnded() const {
  siginfo_t info{};
  return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

void ToolProcess::signalAll(int signal) const {
  // The group's id stays the tool's own until the tool is reaped, so this
  // reaches only what the tool started.
  kill(-pid_, signal);
  kill(pid_, signal);
}

bool ToolProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (!block && !hasEnded()) return false;
  // Whatever the tool leaves of its process group ends with it.
  signalAll(SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  end_ = got == pid_ ? endOf(status) : ToolEnd{.status = 127, .signal = 0};
  pid_ = -1;
  if (pidfd_ >= 0) close(std::exchange(pidfd_, -1));
  return true;
}

void ToolProcess::stop(std::chrono::milliseconds grace) {
  closeStreams();
  if (pid_ <= 0) return;
  signalAll(SIGTERM);
  const Deadline until = std::chrono::steady_clock::now() + grace;
  while (!hasEnded() && std::chrono::steady_clock::now() < until) {
    if (pidfd_ >= 0) {
      pollfd exited{.fd = pidfd_, .events = POLLIN, .revents = 0};
      poll(&exited, 1, millisecondsUntil(until));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  reap(true);  // SIGKILL to all that is left, the tool too if it is still there
}

void ToolProcess::readSome(Stream& stream) {
  char buffer[kReadSize];
  const ssize_t got = read(stream.fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    close(std::exchange(stream.fd, -1));
    return;
  }
  stream.pending.append(buffer, static_cast<std::size_t>(got));
}

void ToolProcess::drainAfterExit(Stream& stream) {
  // Only what the pipe held when the tool ended: a process it left behind
  // may keep writing, or keep the pipe open for ever.
  if (stream.fd < 0) return;
  int waiting = 0;
  if (ioctl(stream.fd, FIONREAD, &waiting) == 0 && waiting > 0) {
    fcntl(stream.fd, F_SETFL, fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
    std::string bytes(static_cast<std::size_t>(waiting), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = read(stream.fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    stream.pending.append(bytes, 0, done);
  }
  close(std::exchange(stream.fd, -1));
}

ToolEvent ToolProcess::next(Deadline deadline) {
  for (;;) {
    if (caughtSignal != 0) return Interrupted{caughtSignal};
    if (firstLineLonger(output_.pending, kLineLimit)) return LineTooLong{};
    if (auto line = takeLine(output_.pending)) return OutputLine{std::move(*line)};
    if (auto line = takeLine(error_.pending)) return ErrorLine{std::move(*line)};
    if (error_.pending.size() > kErrorLineLimit) {
      std::string piece = error_.pending.substr(0, kErrorLineLimit);
      error_.pending.erase(0, kErrorLineLimit);
      return ErrorLine{std::move(piece)};
    }
    if (end_ && output_.fd < 0 && error_.fd < 0) {
      if (!error_.pending.empty()) return ErrorLine{std::exchange(error_.pending, {})};
      Ended ended{*end_, std::nullopt};
      if (!output_.pending.empty()) ended.cutLine = std::exchange(output_.pending, {});
      return ended;
    }
    // Without a process descriptor, the end of both streams stands for the end of the tool.
    if (!end_ && pidfd_ < 0 && output_.fd < 0 && error_.fd < 0) {
      if (reap(false)) continue;
      if (std::chrono::steady_clock::now() >= deadline) return TimedOut{};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }

    pollfd fds[3];
    nfds_t count = 0;
    for (const Stream* stream : {&output_, &error_}) {
      if (stream->fd >= 0) fds[count++] = {.fd = stream->fd, .events = POLLIN, .revents = 0};
    }
    if (!end_ && pidfd_ >= 0) fds[count++] = {.fd = pidfd_, .events = POLLIN, .revents = 0};
    const int timeout = millisecondsUntil(deadline);
    if (timeout == 0 && std::chrono::steady_clock::now() >= deadline) return TimedOut{};
    const int ready = poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return TimedOut{};
    bool exited = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pidfd_) {
        exited = true;
      } else if (fds[i].fd == output_.fd) {
        readSome(output_);
      } else if (fds[i].fd == error_.fd) {
        readSome(error_);
      }
    }
    if (exited && hasEnded()) {
      drainAfterExit(output_);
      drainAfterExit(error_);
      reap(true);
    }
  }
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

void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in poll ends at once
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the view was started with ignored (nohup, a background job)
    // stays ignored, for the tool too.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void endBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  raise(signal);
  _exit(128 + signal);
}

std::optional<TerminalSize> terminalSize() {
  if (!isatty(STDOUT_FILENO)) return std::nullopt;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return TerminalSize{80, 24};
  return TerminalSize{size.ws_col, size.ws_row};
}

bool errorsOnTheSameTerminal() {
  if (!isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) return false;
  struct stat out {}, error {};
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &error) != 0) return false;
  return out.st_rdev == error.st_rdev;
}

bool writeOut(std::string_view text) { return writeAll(STDOUT_FILENO, text); }
bool writeError(std::string_view text) { return writeAll(STDERR_FILENO, text); }

}  // namespace veltrane::view
