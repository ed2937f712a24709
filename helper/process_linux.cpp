// Linux glue for child processes: posix_spawn with glibc's closefrom and chdir file actions.
#include "helper/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);

  std::vector<char*> arguments = nullTerminated(argv);
  std::vector<char*> variables = nullTerminated(environment);
  pid_t child = 0;
  int error = posix_spawn(&child, argv.front().c_str(), &files.actions, &attributes.attributes,
                          arguments.data(), variables.data());
  if (error != 0) return failed(error);
  return child;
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
