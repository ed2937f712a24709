// Linux glue for client processes: pidfds and /proc.
#include "helper/client_process.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The lines of /proc/<pid>/status that admission reads.
struct ProcessStatus {
  pid_t tracer = 0;
  uid_t realUser = 0;
  gid_t effectiveGroup = 0;
  gid_t savedGroup = 0;
};

std::optional<ProcessStatus> statusAt(int process) {
  auto text = readAt(process, "status");
  if (!text) return std::nullopt;
  auto field = [&](const char* name) -> const char* {
    auto at = text->find(std::string("\n") + name);
    return at == std::string::npos ? nullptr : text->c_str() + at + 1 + std::strlen(name);
  };
  const char* tracer = field("TracerPid:");
  const char* users = field("Uid:");
  const char* groups = field("Gid:");
  if (tracer == nullptr || users == nullptr || groups == nullptr) return std::nullopt;
  ProcessStatus status;
  unsigned long real = 0, effective = 0, saved = 0;
  if (std::sscanf(tracer, "%d", &status.tracer) != 1 || std::sscanf(users, "%lu", &real) != 1 ||
      std::sscanf(groups, "%*u %lu %lu", &effective, &saved) != 2) {
    return std::nullopt;
  }
  status.realUser = static_cast<uid_t>(real);
  status.effectiveGroup = static_cast<gid_t>(effective);
  status.savedGroup = static_cast<gid_t>(saved);
  return status;
}

// Every file mapped executable is the pinned program itself or a file that root
// owns and that neither its group nor others may write, and none lies on FUSE.
// RELIES ON: map_files, which names the very file of each mapping (not whatever
// its path names now) and needs CAP_SYS_ADMIN; a helper without it refuses all.
// Owner and mode as the file system reports them, which on FUSE is whatever the
// user's server says, and a FUSE server may hand the helper other bytes than the
// process runs: no code from FUSE counts, the program's own included.
// DOES NOT SEE: code written into the process's memory by root, nor code that
// was mapped and gone again between two calls. Executable memory that no file
// backs is refused, and a JIT of the signed program itself with it.
std::optional<ClientRefusal> untrustedMapping(const std::string& maps, int process, const FileKey& program) {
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
      return clientForeignCode;
    }
    if (!checked.insert(device + " " + inode).second) continue;
    auto name = mapFilesName(range);
    if (!name) return clientForeignCode;
    FileDescriptor mapped(openat(process, ("map_files/" + *name).c_str(), O_PATH | O_CLOEXEC));
    struct stat file {};
    struct statfs system {};
    if (!mapped.valid() || fstat(mapped.get(), &file) != 0 || fstatfs(mapped.get(), &system) != 0) {
      return clientForeignCode;
    }
    if (system.f_type == FUSE_SUPER_MAGIC) return clientFuseCode;
    if (keyOf(file) == program) continue;
    if (file.st_uid != 0 || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return clientForeignCode;
  }
  return std::nullopt;
}

std::string executablePathAt(int process) {
  char target[PATH_MAX];
  ssize_t n = readlinkat(process, "exe", target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

}  // namespace

std::optional<std::string> mapFilesName(std::string_view range) {
  auto dash = range.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == range.size() || range.size() > 33) {
    return std::nullopt;
  }
  auto address = [](std::string_view digits) -> std::optional<unsigned long> {
    std::string text(digits);
    if (text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return std::strtoul(text.c_str(), nullptr, 16);
  };
  auto start = address(range.substr(0, dash));
  auto end = address(range.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  char name[40];
  std::snprintf(name, sizeof name, "%lx-%lx", *start, *end);
  return std::string(name);
}

std::optional<ProcessSighting> sightProcess(pid_t pid) {
  FileDescriptor process = openProcess(pid);
  if (!process.valid()) return std::nullopt;
  return sightAt(process.get(), pid);
}

// RELIES ON: `pid` still naming the process that made the connection when the
// pidfd is opened. With a sighting from the connection's appearance that is
// checked (start time and program); without one (a connection older than the
// helper) a process that took over the ID before the first call is not seen.
Result<PinnedProcess, ClientRefusal> PinnedProcess::pin(pid_t pid, const std::optional<ProcessSighting>& sighting,
                                                        gid_t group) {
  FileDescriptor handle = openHandle(pid);
  if (!handle.valid() && errno != ENOSYS) return failed(clientGone);
  FileDescriptor process = openProcess(pid);
  auto now = process.valid() ? sightAt(process.get(), pid) : std::nullopt;
  // Only while the pidfd's process lives is /proc/<pid> known to be that process.
  if (!now || ended(handle)) return failed(clientGone);
  if (sighting && (sighting->pid != pid || sighting->startTime != now->startTime)) return failed(clientGone);
  if (sighting && sighting->executable != now->executable) return failed(clientReplaced);
  return PinnedProcess(std::move(handle), *now, group, executablePathAt(process.get()));
}

// RELIES ON: the pin, and the kernel's secure exec of a set-group-ID program:
// the group is granted only to an exec that no unprivileged process traces, of
// a file on a mount without nosuid, and such a process is not dumpable, so no
// process of its user may ptrace it, open its memory or write it with
// process_vm_writev. Checked at every call, so a process that is traced, drops
// the group, makes itself dumpable or loads foreign code later is refused from
// then on; the listener keeps the refusal for the rest of the connection.
// DOES NOT SEE: which process wrote a call: every process holding the
// connection's socket speaks as its client.
Result<FileDescriptor, ClientRefusal> PinnedProcess::examine() const {
  FileDescriptor process = openProcess(pinned_.pid);
  if (!process.valid() || ended(handle_)) return failed(clientGone);
  if (startTimeAt(process.get()) != pinned_.startTime) return failed(clientGone);
  FileDescriptor executable(openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
  struct stat running {};
  if (!executable.valid() || fstat(executable.get(), &running) != 0) return failed(clientGone);
  if (keyOf(running) != pinned_.executable) return failed(clientReplaced);
  auto status = statusAt(process.get());
  if (!status) return failed(clientGone);
  if (status->tracer != 0) return failed(clientTraced);
  if (status->effectiveGroup != group_ || status->savedGroup != group_) return failed(clientWithoutGroup);
  // A process that is not dumpable has its /proc entries owned by root.
  struct stat memory {};
  if (fstatat(process.get(), "mem", &memory, 0) != 0) return failed(clientGone);
  if (memory.st_uid != 0 || status->realUser == 0) return failed(clientWritable);
  // Mappings exactly as they were at the last check hold the same files, whose
  // owners and modes only root can change; they need not be looked at again.
  auto maps = readAt(process.get(), "maps");
  if (!maps) return failed(clientGone);
  if (*maps != trustedMappings_) {
    if (auto refusal = untrustedMapping(*maps, process.get(), pinned_.executable)) return failed(*refusal);
    trustedMappings_ = std::move(*maps);
  }
  // The process may have ended while it was read; its successor must not pass.
  if (ended(handle_)) return failed(clientGone);
  return executable;
}

}  // namespace veltrane::helper
