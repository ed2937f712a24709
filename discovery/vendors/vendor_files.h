// What the vendor registry needs from the operating system's file system:
// its own executable, the user's data folder, bounded reads, atomic writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

/// The running executable's absolute, symlink-free path, or absent.
std::optional<std::filesystem::path> executablePath();

/// The user's data folder (the home of per-user application data), or absent.
std::optional<std::filesystem::path> userDataDirectory();

/// The rule behind userDataDirectory() on Linux: XDG_DATA_HOME when it is
/// absolute, else HOME/.local/share when HOME is absolute, else the same
/// below the home folder of the user's password entry.
std::optional<std::filesystem::path> userDataDirectory(std::optional<std::string_view> xdgDataHome,
                                                       std::optional<std::string_view> home,
                                                       std::optional<std::string_view> passwordHome);

/// The whole content of a regular file of at most `limit` bytes; absent when
/// the file cannot be read, is not a regular file or is larger.
std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit);

/// A whole regular file mapped read-only: its pages are read as they are
/// touched and may be let go again. REQUIRES: the file is replaced by
/// renaming another over it, never rewritten in place (a file truncated under
/// its mapping ends the process on the next touch).
class MappedFile {
 public:
  /// Absent when the file cannot be opened, is not a regular file or is
  /// larger than `limit`.
  static std::optional<MappedFile> open(const std::filesystem::path& path, std::size_t limit);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }
  /// Lets the resident pages of the first `length` bytes go; touching them
  /// again reads them back from the file.
  void release(std::size_t length) const;

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

/// Creates the folder and every missing folder above it. False on failure.
bool createDirectories(const std::filesystem::path& folder);

/// Replaces the file so that readers see either the old or the new content:
/// a temporary file in the same folder, flushed to disk, then renamed over
/// it. False on failure, and then the old file is untouched.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace veltrane
