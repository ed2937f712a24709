// Test support: a FUSE file system of one read-only file, served from a copy of another file and
// described as root's, mode 0755: whatever a FUSE server says of its files is all the helper could
// learn of them. Usage: fuse_file_server SOURCE MOUNTPOINT (stays in the foreground).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char* const fileName = "/served.so";
std::string content;

int getAttributes(const char* path, struct stat* status, fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, fileName) != 0) return -ENOENT;
  status->st_mode = S_IFREG | 0755;
  status->st_nlink = 1;
  status->st_uid = 0;
  status->st_gid = 0;
  status->st_size = static_cast<off_t>(content.size());
  return 0;
}

int readFolder(const char* path, void* entries, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(entries, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(entries, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(entries, fileName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int openFile(const char* path, fuse_file_info* file) {
  if (std::strcmp(path, fileName) != 0) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

int readFile(const char* path, char* into, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, fileName) != 0) return -ENOENT;
  if (offset < 0 || static_cast<std::size_t>(offset) >= content.size()) return 0;
  std::size_t n = std::min(size, content.size() - static_cast<std::size_t>(offset));
  std::memcpy(into, content.data() + offset, n);
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream source(argv[1], std::ios::binary);
  std::stringstream bytes;
  bytes << source.rdbuf();
  content = bytes.str();
  if (content.empty()) return 1;
  fuse_operations operations{};
  operations.getattr = getAttributes;
  operations.readdir = readFolder;
  operations.open = openFile;
  operations.read = readFile;
  // allow_other: the process that runs the file is an ordinary user's, the server root's.
  char* arguments[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                       const_cast<char*>("ro,allow_other"), argv[2], nullptr};
  return fuse_main(6, arguments, &operations, nullptr);
}
