// Linux glue for client processes: pidfds and /proc.
#include "helper/client_process.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// The request with which the kernel answers questions about one mapping of a
// process at a time (Linux 6.11 and later; uapi/linux/fs.h, which Debian 12's
// headers predate).
struct MappingQuery {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t flags;
  std::uint64_t pageSize;
  std::uint64_t offset;
  std::uint64_t inode;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint32_t nameSize;
  std::uint32_t buildIdSize;
  std::uint64_t nameAddress;
  std::uint64_t buildIdAddress;
};
static_assert(sizeof(MappingQuery) == 104);
constexpr unsigned long mappingQueryRequest = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t queryExecutable = 0x04;     // PROCMAP_QUERY_VMA_EXECUTABLE
constexpr std::uint64_t queryCoveringOrNext = 0x10;  // PROCMAP_QUERY_COVERING_OR_NEXT_VMA
// More mappings than the kernel lets a process have by default (vm.max_map_count).
constexpr std::size_t mappingsLimit = 1 << 16;

// What the kernel answers for a question about `process`'s mappings: the list,
// the fact that it answers no such questions, or neither (the process is gone).
enum class Asked { answered, unanswerable, failed };

Asked askExecutableMappings(int process, std::vector<ExecutableMapping>& mappings) {
  FileDescriptor maps(openat(process, "maps", O_RDONLY | O_CLOEXEC));
  if (!maps.valid()) return Asked::failed;
  // Room for any path and a " (deleted)" after it.
  std::string name(2 * PATH_MAX, '\0');
  for (std::uint64_t from = 0;;) {
    MappingQuery query{};
    query.size = sizeof query;
    query.queryFlags = queryExecutable | queryCoveringOrNext;
    query.queryAddress = from;
    query.nameSize = static_cast<std::uint32_t>(name.size());
    query.nameAddress = reinterpret_cast<std::uintptr_t>(name.data());
    if (ioctl(maps.get(), mappingQueryRequest, &query) != 0) {
      if (errno == ENOENT) return Asked::answered;  // no executable mapping after `from`
      return errno == ENOTTY || errno == EINVAL ? Asked::unanswerable : Asked::failed;
    }
    if (query.end <= from || mappings.size() >= mappingsLimit) return Asked::failed;
    // nameSize counts the terminating NUL; 0 means no name.
    std::string mappingName = query.nameSize > 0 ? std::string(name.data(), query.nameSize - 1) : "";
    mappings.push_back({query.start, query.end, query.offset,
                        {query.inode == 0 ? 0 : static_cast<std::uint64_t>(makedev(query.deviceMajor, query.deviceMinor)),
                         query.inode},
                        std::move(mappingName)});
    from = query.end;
  }
}

// The executable mappings of `process`: the kernel's answers where it gives
// them; otherwise the maps text, which costs the writing out of every mapping,
// executable or not, with its path (about 1 µs a line, read at every call).
// A test holds the two together.
std::optional<std::vector<ExecutableMapping>> executableMappingsOf(int process) {
  std::vector<ExecutableMapping> mappings;
  switch (askExecutableMappings(process, mappings)) {
    case Asked::answered: return mappings;
    case Asked::failed: return std::nullopt;
    case Asked::unanswerable: break;
  }
  auto maps = readAt(process, "maps");
  if (!maps) return std::nullopt;
  return executableMappingsIn(*maps);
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
std::optional<ClientRefusal> untrustedMapping(const std::vector<ExecutableMapping>& mappings, int process,
                                              const FileKey& program) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> checked;  // by device and inode
  for (const auto& mapping : mappings) {
    if (mapping.file.inode == 0) {
      if (mapping.name == "[vdso]") continue;
      return clientForeignCode;
    }
    if (!checked.insert({mapping.file.device, mapping.file.inode}).second) continue;
    char name[40];
    std::snprintf(name, sizeof name, "map_files/%llx-%llx", static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    FileDescriptor mapped(openat(process, name, O_PATH | O_CLOEXEC));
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

std::optional<std::vector<ExecutableMapping>> executableMappingsIn(std::string_view maps) {
  // Hexadecimal as the kernel writes it: lower case, at most 16 digits.
  auto hex = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::strtoull(std::string(digits).c_str(), nullptr, 16);
  };
  std::vector<ExecutableMapping> mappings;
  std::istringstream lines{std::string(maps)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, name;
    if (!(fields >> range >> permissions >> offset >> device >> inode)) return std::nullopt;
    std::getline(fields >> std::ws, name);
    if (permissions.size() < 3 || permissions[2] != 'x' || name == "[vsyscall]") continue;
    auto dash = range.find('-');
    auto colon = device.find(':');
    if (dash == std::string::npos || colon == std::string::npos) return std::nullopt;
    auto start = hex(std::string_view(range).substr(0, dash));
    auto end = hex(std::string_view(range).substr(dash + 1));
    auto at = hex(offset);
    auto major = hex(std::string_view(device).substr(0, colon));
    auto minor = hex(std::string_view(device).substr(colon + 1));
    if (!start || !end || !at || !major || !minor || inode.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    std::uint64_t number = std::strtoull(inode.c_str(), nullptr, 10);
    std::uint64_t file = number == 0 ? 0 : static_cast<std::uint64_t>(makedev(*major, *minor));
    mappings.push_back({*start, *end, *at, {file, number}, name});
  }
  return mappings;
}

std::optional<std::vector<ExecutableMapping>> queryExecutableMappings(int process) {
  std::vector<ExecutableMapping> mappings;
  if (askExecutableMappings(process, mappings) != Asked::answered) return std::nullopt;
  return mappings;
}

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
// The /proc/<pid> directory opened here, while the pidfd's process lived, is
// bound by the kernel to that process: once it is gone nothing in it opens,
// whichever process has the ID by then.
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
  std::string path = executablePathAt(process.get());
  return PinnedProcess(std::move(handle), std::move(process), *now, group, std::move(path));
}

// RELIES ON: the pin, and the kernel's secure exec of a set-group-ID program:
// the group is granted only to an exec that no unprivileged process traces, of
// a file on a mount without nosuid, and such a process is not dumpable, so no
// process of its user may ptrace it, open its memory or write it with
// process_vm_writev. Checked at every call, so a process that is traced, drops
// the group, makes itself dumpable or loads foreign code later is refused from
// then on; the listener keeps the refusal for the rest of the connection.
// Everything is read through the directory opened at the pin, so it is the
// pinned process's or nothing: its start time need not be read again.
// DOES NOT SEE: which process wrote a call: every process holding the
// connection's socket speaks as its client.
Result<FileDescriptor, ClientRefusal> PinnedProcess::examine() const {
  int process = directory_.get();
  if (ended(handle_)) return failed(clientGone);
  FileDescriptor executable(openat(process, "exe", O_RDONLY | O_CLOEXEC));
  struct stat running {};
  if (!executable.valid() || fstat(executable.get(), &running) != 0) return failed(clientGone);
  if (keyOf(running) != pinned_.executable) return failed(clientReplaced);
  auto status = statusAt(process);
  if (!status) return failed(clientGone);
  if (status->tracer != 0) return failed(clientTraced);
  if (status->effectiveGroup != group_ || status->savedGroup != group_) return failed(clientWithoutGroup);
  // A process that is not dumpable has its /proc entries owned by root.
  struct stat memory {};
  if (fstatat(process, "mem", &memory, 0) != 0) return failed(clientGone);
  if (memory.st_uid != 0 || status->realUser == 0) return failed(clientWritable);
  // Executable mappings exactly as they were at the last check hold the same
  // files, whose owners and modes only root can change; they need not be
  // looked at again.
  auto mappings = executableMappingsOf(process);
  if (!mappings) return failed(clientGone);
  if (*mappings != trustedMappings_) {
    if (auto refusal = untrustedMapping(*mappings, process, pinned_.executable)) return failed(*refusal);
    trustedMappings_ = std::move(*mappings);
  }
  // The process may have ended while it was read; its successor must not pass.
  if (ended(handle_)) return failed(clientGone);
  return executable;
}

}  // namespace veltrane::helper
