// Linux glue for child processes: posix_spawn with glibc's closefrom and chdir file actions, or a
// fork that joins a control group before the program runs.
#include "helper/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace veltrane::helper {

namespace {

// Descriptors 0-2 are the child's standard streams; the pipe must lie above them
// or the file actions would overwrite or close them.
int aboveStandardStreams(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<char*> nullTerminated(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Result<OutputPipe, int> makeOutputPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return failed(errno);
  OutputPipe pipe{FileDescriptor(aboveStandardStreams(ends[0])),
                  FileDescriptor(aboveStandardStreams(ends[1]))};
  if (!pipe.readEnd.valid() || !pipe.writeEnd.valid()) return failed(errno);
  return pipe;
}

Result<StopSignal, int> StopSignal::make() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return failed(errno);
  return StopSignal(FileDescriptor(fd));
}

void StopSignal::raise() const {
  std::uint64_t one = 1;
  // Fails only when the counter is full, and then it is raised already.
  [[maybe_unused]] ssize_t written = write(fd_.get(), &one, sizeof one);
}

ssize_t readUnlessStopped(const FileDescriptor& from, const StopSignal& stop, void* buffer, std::size_t size) {
  pollfd ready[] = {{from.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
  while (poll(ready, 2, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  // Waiting data goes first; hang-up and errors are for read to report.
  if (ready[0].revents != 0) return read(from.get(), buffer, size);
  return 0;
}

Result<pid_t, int> spawnInOwnGroup(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& environment,
                                   const OutputPipe& pipe) {
  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, pipe.writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, pipe.writeEnd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&files.actions, pipe.readEnd.get());
  posix_spawn_file_actions_addclose(&files.actions, pipe.writeEnd.get());
  posix_spawn_file_actions_addchdir_np(&files.actions, "/");
  // Linux has no "close everything else by default" flag; closing from 3 up is the same.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  // Whoever started the helper may have left signals ignored or blocked; the
  // helper's own state is none of the command's business either.
  sigset_t every;
  sigfillset(&every);
  posix_spawnattr_setsigdefault(&attributes.attributes, &every);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);

  std::vector<char*> arguments = nullTerminated(argv);
  std::vector<char*> variables = nullTerminated(environment);
  pid_t child = 0;
  int error = posix_spawn(&child, argv.front().c_str(), &files.actions, &attributes.attributes,
                          arguments.data(), variables.data());
  if (error != 0) return failed(error);
  return child;
}

namespace {

// Everything the child needs, prepared before the fork: after it, the child may
// make only async-signal-safe calls.
struct ChildStart {
  const char* path;
  char* const* arguments;
  char* const* variables;
  int output;
  int groupProcesses;
  int report;  // close-on-exec; receives the error number of a failed start
};

[[noreturn]] void failInChild(int report) {
  int error = errno;
  [[maybe_unused]] ssize_t written = write(report, &error, sizeof error);
  _exit(127);
}

[[noreturn]] void startInChild(const ChildStart& start) {
  auto fail = [&] { failInChild(start.report); };
  // First of all, so that nothing the program does happens outside the group.
  // Where the system refuses, the process group alone holds the command.
  [[maybe_unused]] ssize_t joined = write(start.groupProcesses, "0", 1);
  if (setpgid(0, 0) != 0) fail();
  struct sigaction initial {};
  initial.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &initial, nullptr);  // some refuse; fine
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(start.output, STDOUT_FILENO) < 0 || dup2(start.output, STDERR_FILENO) < 0) fail();
  int input = open("/dev/null", O_RDONLY);
  if (input < 0 || (input != STDIN_FILENO && dup2(input, STDIN_FILENO) < 0)) fail();
  if (chdir("/") != 0) fail();
  // Marked rather than closed, so that the report stays open until the program runs.
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail();
  execve(start.path, start.arguments, start.variables);
  failInChild(start.report);
}

}  // namespace

Result<pid_t, int> spawnInOwnGroupJoining(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment, const OutputPipe& pipe,
                                          const FileDescriptor& groupProcesses) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return failed(errno);
  FileDescriptor reportRead(ends[0]);
  FileDescriptor reportWrite(ends[1]);
  std::vector<char*> arguments = nullTerminated(argv);
  std::vector<char*> variables = nullTerminated(environment);
  ChildStart start{argv.front().c_str(), arguments.data(), variables.data(), pipe.writeEnd.get(),
                   groupProcesses.get(), reportWrite.get()};
  pid_t child = fork();
  if (child < 0) return failed(errno);
  if (child == 0) startInChild(start);
  reportWrite.reset();
  int error = 0;
  ssize_t n = 0;
  while ((n = read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return child;  // the report closed as the program started
  reap(child);
  return failed(n == sizeof error ? error : EIO);
}

int waitForExit(pid_t child) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Result<int, int> reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return failed(errno);
  }
  return status;
}

void signalGroup(pid_t group, int signal) { kill(-group, signal); }

std::string rootHome() { return "/root"; }

}  // namespace veltrane::helper
