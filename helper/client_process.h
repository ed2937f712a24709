// The process behind a client connection: seen when the connection appears, pinned at first contact.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/process.h"
#include "helper/result.h"

namespace veltrane::helper {

/// Why a client process is not served; fixed texts, for the helper's log and tests.
struct ClientRefusal {
  std::string reason;
  bool operator==(const ClientRefusal&) const = default;
};

inline const ClientRefusal clientGone{"The process that made the connection is gone."};
inline const ClientRefusal clientReplaced{"The process that made the connection runs another program now."};
inline const ClientRefusal clientTraced{"The client process is being traced."};
inline const ClientRefusal clientForeignCode{"The client process runs code from a file that others can change."};
inline const ClientRefusal clientFuseCode{"The client process runs code from a FUSE file system."};
inline const ClientRefusal clientWithoutGroup{"The client process does not run with the application's group."};
inline const ClientRefusal clientWritable{"The memory of the client process is open to its user."};

/// Which file: device and inode.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileKey&) const = default;
};

/// A process as it was at one moment: its ID, its start time (clock ticks after
/// boot, which a later process with the same ID cannot share unless it starts
/// within the same tick) and the file it runs. Taken without holding anything.
struct ProcessSighting {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  FileKey executable;
  bool operator==(const ProcessSighting&) const = default;
};

/// Process `pid` now; absent when it is gone or cannot be read.
std::optional<ProcessSighting> sightProcess(pid_t pid);

/// One executable mapping of a process as the kernel lists it: its range, its
/// offset in the file, the file (device and inode; 0 and 0 for memory that no
/// file backs) and its name ("[vdso]", a path, or empty).
struct ExecutableMapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  FileKey file;
  std::string name;
  bool operator==(const ExecutableMapping&) const = default;
};

/// The executable mappings that the text of `/proc/<pid>/maps` lists, in order;
/// absent when a line of it cannot be read. The kernel's gate area
/// ("[vsyscall]"), which the text shows in every process but which is no
/// mapping of the process, is left out.
std::optional<std::vector<ExecutableMapping>> executableMappingsIn(std::string_view maps);

/// The executable mappings of the process whose `/proc/<pid>` directory is open
/// as `process`, asked of the kernel one at a time (the PROCMAP_QUERY request of
/// its maps file): the same list as `executableMappingsIn` its maps text, without
/// the cost of writing out every mapping of the process. Absent when the kernel
/// does not answer such requests (before Linux 6.11) or the process is gone.
std::optional<std::vector<ExecutableMapping>> queryExecutableMappings(int process);

/// The name in `/proc/<pid>/map_files/` of the range that starts a line of
/// `/proc/<pid>/maps`: maps pads both addresses to eight digits, map_files does
/// not ("00400000-0041f000" is "400000-41f000"). Absent when it is no range.
std::optional<std::string> mapFilesName(std::string_view range);

/// The client process of one connection, held from the first contact on so that
/// no later process can take its place. Holds one process descriptor.
/// REQUIRES: external synchronization.
class PinnedProcess {
 public:
  /// Pins process `pid`, which should run set-group-ID to `group`. With a
  /// `sighting` from when the connection appeared, the process must still be
  /// that one and run the same file.
  static Result<PinnedProcess, ClientRefusal> pin(pid_t pid, const std::optional<ProcessSighting>& sighting,
                                                  gid_t group);

  /// Checks the pinned process again and opens the file it runs, for its
  /// signature. The promise: the process is still the one pinned, runs the same
  /// file as a secure exec of it with the group, and nobody but root can write
  /// its memory or run code in it from a file that others can change. Refused
  /// when the process is gone, has started another program, is traced, has lost
  /// the group or become dumpable, or has executable mappings of any file other
  /// than that one and files that root owns and nobody else may write, or of any
  /// file on a FUSE file system.
  Result<FileDescriptor, ClientRefusal> examine() const;

  const ProcessSighting& process() const { return pinned_; }
  /// The path of the pinned program when it was pinned, for the log.
  const std::string& executablePath() const { return path_; }

 private:
  PinnedProcess(FileDescriptor handle, FileDescriptor directory, ProcessSighting pinned, gid_t group,
                std::string path)
      : handle_(std::move(handle)), directory_(std::move(directory)), pinned_(pinned), group_(group),
        path_(std::move(path)) {}

  FileDescriptor handle_;     // a pidfd; invalid where the kernel has none
  FileDescriptor directory_;  // /proc/<pid>, opened while the pinned process was known to hold the ID
  ProcessSighting pinned_;
  gid_t group_;
  std::string path_;
  mutable std::vector<ExecutableMapping> trustedMappings_;  // as last found trusted
};

}  // namespace veltrane::helper
