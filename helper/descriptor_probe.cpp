// Prints every open descriptor of this process with its target, one per line.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 1;
  int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                         sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    std::printf("%d %s\n", fd, target);
  }
  closedir(folder);
  return 0;
}
