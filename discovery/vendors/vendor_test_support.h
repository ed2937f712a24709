// Fixtures shared by the vendor registry's tests: temporary folders and
// registry files of any size.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "discovery/vendors/vendor_origin.h"

namespace veltrane::testing {

/// A fresh folder under the system's temporary folder, removed with its content.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-vendors-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeText(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// Writes `bytes` over the file's content in place, keeping its inode, as
/// `cp` and `cmake --install` do: truncated first, then written.
inline void rewriteInPlace(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A six-digit prefix for filler record `index`: "AC" and four hexadecimal
/// digits, clear of the prefixes that tests name.
inline std::string fillerPrefix(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "AC%04X", index);
  return text;
}

/// A compact file body: the header, a source line, `dates` (whole lines) and
/// `count` filler records, then `extra` (whole lines).
inline std::string compactFile(int count, std::string_view dates = "", std::string_view extra = "",
                               std::string_view name = "Maker") {
  std::string out = "# Veltrane vendor registrations v1\n# Source: test (CC0 1.0)\n";
  out += dates;
  for (int i = 0; i < count; ++i) out += fillerPrefix(i) + "\t" + std::string(name) + " " + std::to_string(i) + "\n";
  out += extra;
  return out;
}

/// A manuf file with the build's banner, `count` filler records and `extra`.
inline std::string manufFile(std::string_view origin, int count, std::string_view extra = "",
                             std::string_view name = "Maker") {
  std::string out = generatorBanner(origin) + "\n# A comment line\n";
  for (int i = 0; i < count; ++i) {
    out += fillerPrefix(i) + "000000\tShort\t" + std::string(name) + " " + std::to_string(i) + "\n";
  }
  out += extra;
  return out;
}

}  // namespace veltrane::testing
