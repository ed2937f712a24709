// Linux glue for client processes: pidfds and /proc.
#include "helper/client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

namespace veltrane::helper {

namespace {

// Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
FileDescriptor openHandle(pid_t pid) {
  return FileDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

FileDescriptor openProcess(pid_t pid) {
  return FileDescriptor(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> readAt(int directory, const char* name) {
  FileDescriptor fd(openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

FileKey keyOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Field 22 of stat; the command name before it may hold spaces and parentheses.
std::optional<std::uint64_t> startTimeAt(int process) {
  auto stat = readAt(process, "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

std::optional<ProcessSighting> sightAt(int process, pid_t pid) {
  auto startTime = startTimeAt(process);
  struct stat executable {};
  if (!startTime || fstatat(process, "exe", &executable, 0) != 0) return std::nullopt;
  return ProcessSighting{pid, *startTime, keyOf(executable)};
}

// A pidfd becomes readable when its process has ended.
bool ended(const FileDescriptor& handle) {
  if (!handle.valid()) return false;
  pollfd ready{handle.get(), POLLIN, 0};
  return poll(&ready, 1, 0) != 0;
}

std::optional<pid_t> tracerAt(int process) {
  auto status = readAt(process, "status");
  if (!status) return std::nullopt;
  auto at = status->find("\nTracerPid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::atoi(status->c_str() + at + 11));
}

// Every file mapped executable is the pinned program itself or a file that root
// owns and that neither its group nor others may write.
// RELIES ON: map_files, which names the very file of each mapping (not whatever
// its path names now) and needs CAP_SYS_ADMIN; a helper without it refuses all.
// DOES NOT SEE: code written into the process's memory, without tracing it, by
// a process allowed to access it (/proc/<pid>/mem, process_vm_writev), nor code
// that was mapped and gone again between two calls. Executable memory that no
// file backs is refused, and a JIT of the signed program itself with it.
bool mappingsTrusted(const std::string& maps, int process, const FileKey& program) {
  std::set<std::string> checked;  // by device and inode as maps writes them
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (permissions.size() < 3 || permissions[2] != 'x') continue;
    if (inode == "0") {
      if (path == "[vdso]" || path == "[vsyscall]") continue;
      return false;
    }
    if (!checked.insert(device + " " + inode).second) continue;
    struct stat file {};
    if (fstatat(process, ("map_files/" + range).c_str(), &file, 0) != 0) return false;
    if (keyOf(file) == program) continue;
    if (file.st_uid != 0 || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<ProcessSighting> sightProcess(pid_t pid) {
  FileDescriptor process = openProcess(pid);
  if (!process.valid()) return std::nullopt;
  return sightAt(process.get(), pid);
}

// RELIES ON: `pid` still naming the process that made the connection when the
// pidfd is opened. With a sighting from the connection's appearance that is
// checked (start time and program); without one (a connection older than the
// helper) a process that took over the ID before the first call is not seen.
Result<PinnedProcess, ClientRefusal> PinnedProcess::pin(pid_t pid, const std::optional<ProcessSighting>& sighting) {
  FileDescriptor handle = openHandle(pid);
  if (!handle.valid() && errno != ENOSYS) return failed(clientGone);
  FileDescriptor process = openProcess(pid);
  auto now = process.valid() ? sightAt(process.get(), pid) : std::nullopt;
  // Only while the pidfd's process lives is /proc/<pid> known to be that process.
  if (!now || ended(handle)) return failed(clientGone);
  if (sighting && (sighting->pid != pid || sighting->startTime != now->startTime)) return failed(clientGone);
  if (sighting && sighting->executable != now->executable) return failed(clientReplaced);
  return PinnedProcess(std::move(handle), *now);
}

// RELIES ON: the pin. Checked at every call, so a process that is traced or
// loads foreign code later is refused from then on; the listener keeps the
// refusal for the rest of the connection. DOES NOT SEE: which process wrote a
// call: every process holding the connection's socket speaks as its client.
Result<FileDescriptor, ClientRefusal> PinnedProcess::examine() const {
  FileDescriptor process = openProcess(pinned_.pid);
  if (!process.valid() || ended(handle_)) return failed(clientGone);
  if (startTimeAt(process.get()) != pinned_.startTime) return failed(clientGone);
  auto tracer = tracerAt(process.get());
  if (!tracer) return failed(clientGone);
  if (*tracer != 0) return failed(clientTraced);
  FileDescriptor executable(openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!executable.valid() || fstat(executable.get(), &status) != 0) return failed(clientGone);
  if (keyOf(status) != pinned_.executable) return failed(clientReplaced);
  // Mappings exactly as they were at the last check hold the same files, whose
  // owners and modes only root can change; they need not be looked at again.
  auto maps = readAt(process.get(), "maps");
  if (!maps) return failed(clientGone);
  if (*maps != trustedMappings_) {
    if (!mappingsTrusted(*maps, process.get(), pinned_.executable)) return failed(clientForeignCode);
    trustedMappings_ = std::move(*maps);
  }
  // The process may have ended while it was read; its successor must not pass.
  if (ended(handle_)) return failed(clientGone);
  return executable;
}

}  // namespace veltrane::helper
