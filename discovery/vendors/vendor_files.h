// What the vendor registry needs from the operating system's file system:
// its own executable, the user's data folder, bounded reads that survive
// the file changing under them, atomic writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

/// The file's modification time in seconds since 1970, or absent.
std::optional<double> modificationTime(const std::filesystem::path& path);

/// How reading a whole file went.
enum class WholeRead {
  complete,  // every byte, as the file stood at one moment
  unusable,  // cannot be opened, not a regular file, or larger than the limit
  changed,   // written to while it was read; what was handed on is a mix
};

/// Reads the regular file at `path` (at most `limit` bytes) from its first
/// byte to its end, handing the bytes on to `consume` in pieces, without ever
/// holding the whole file. Survives the file being truncated, rewritten in
/// place or replaced while it is read: a file changed moments ago is left to
/// settle first (for at most a second), and one that changes during the read
/// reports `changed`, so that only `complete` means the pieces are one
/// version of the file.
/// RELIES ON: every write to a file moves its change time on (so a change
/// made after the file was seen settled is seen); the clock ticks that the
/// kernel stamps files with are shorter than the settling time.
/// DOES NOT SEE: a writer that pauses, longer than the settling time, in the
/// middle of writing the file; what it wrote so far is read as the file.
WholeRead readWholeFile(const std::filesystem::path& path, std::size_t limit,
                        const std::function<void(std::string_view)>& consume);

/// Creates the folder and every missing folder above it. False on failure.
bool createDirectories(const std::filesystem::path& folder);

/// Replaces the file so that readers see either the old or the new content:
/// a temporary file in the same folder, flushed to disk, then renamed over
/// it. False on failure, and then the old file is untouched.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace veltrane
