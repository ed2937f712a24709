// Linux file system glue of the vendor registry: /proc/self/exe, the XDG data
// folder, POSIX reads that notice a file changing under them, and
// rename-based replacement.
#include "discovery/vendors/vendor_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/net/file_descriptor.h"

namespace veltrane {
namespace {

/// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool renameTo(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::filesystem::path path_;
};

bool isAbsolute(std::optional<std::string_view> text) {
  return text && !text->empty() && text->front() == '/';
}

// A file whose change time is this recent may still be being written; the
// kernel stamps files with a clock that ticks every few milliseconds, so a
// write within the tick just seen would not move the stamp on.
constexpr auto kSettle = std::chrono::milliseconds(20);
constexpr auto kSettlePoll = std::chrono::milliseconds(5);
constexpr auto kSettleAtMost = std::chrono::seconds(1);
constexpr std::size_t kReadPiece = 64 * 1024;

bool changedMomentsAgo(const struct stat& status) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto age = std::chrono::seconds(now.tv_sec - status.st_ctim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - status.st_ctim.tv_nsec);
  // A change time in the future is an old one, stamped before the clock was set back.
  return age >= std::chrono::nanoseconds(0) && age < kSettle;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> passwordEntryHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A name no other writer uses; O_EXCL below makes a collision a retry, not a clash.
std::filesystem::path temporaryName(const std::filesystem::path& path, std::mt19937_64& random) {
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(random() % 1'000'000'000);
  return path.parent_path() / name;
}

}  // namespace

std::optional<std::filesystem::path> executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> userDataDirectory(std::optional<std::string_view> xdgDataHome,
                                                       std::optional<std::string_view> home,
                                                       std::optional<std::string_view> passwordHome) {
  if (isAbsolute(xdgDataHome)) return std::filesystem::path(*xdgDataHome);
  if (isAbsolute(home)) return std::filesystem::path(*home) / ".local" / "share";
  if (isAbsolute(passwordHome)) return std::filesystem::path(*passwordHome) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> userDataDirectory() {
  const auto xdg = environment("XDG_DATA_HOME");
  const auto home = environment("HOME");
  if (isAbsolute(xdg) || isAbsolute(home)) return userDataDirectory(xdg, home, std::nullopt);
  const auto passwordHome = passwordEntryHome();
  if (!passwordHome) return std::nullopt;
  return userDataDirectory(xdg, home, std::string_view(*passwordHome));
}

std::optional<double> modificationTime(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

WholeRead readWholeFile(const std::filesystem::path& path, std::size_t limit,
                        const std::function<void(std::string_view)>& consume) {
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the open.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return WholeRead::unusable;
  struct stat before {};
  const auto deadline = std::chrono::steady_clock::now() + kSettleAtMost;
  while (true) {
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) return WholeRead::unusable;
    if (!changedMomentsAgo(before)) break;
    if (std::chrono::steady_clock::now() >= deadline) return WholeRead::changed;
    std::this_thread::sleep_for(kSettlePoll);
  }
  if (before.st_size < 0 || static_cast<unsigned long long>(before.st_size) > limit) return WholeRead::unusable;

  std::vector<char> buffer(kReadPiece);
  std::size_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return WholeRead::unusable;
    if (got == 0) break;
    offset += static_cast<std::size_t>(got);
    // Grown past the limit while it was read: changed, not unusable, since it
    // was within the limit when it settled.
    if (offset > limit) return WholeRead::changed;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return WholeRead::unusable;
  if (!sameVersion(before, after) || offset != static_cast<std::size_t>(before.st_size)) return WholeRead::changed;
  return WholeRead::complete;
}

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the open.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit) return std::nullopt;

  std::string content(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  // The file may have grown since fstat: read on to its end, but never past
  // the limit.
  char more[4096];
  while (true) {
    const ssize_t got = ::read(file.get(), more, sizeof more);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    if (static_cast<std::size_t>(got) > limit - content.size()) return std::nullopt;
    content.append(more, static_cast<std::size_t>(got));
  }
}

bool createDirectories(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return !error && std::filesystem::is_directory(folder, error);
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path temporary = temporaryName(path, random);
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      return false;
    }
    TemporaryFile owner(temporary);
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0 || !file.close()) return false;
    if (!owner.renameTo(path)) return false;
    // The rename itself is durable only once the folder is flushed; the new
    // content is in place either way, so a failure here is not reported.
    FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) (void)::fsync(folder.get());
    return true;
  }
  return false;
}

}  // namespace veltrane
