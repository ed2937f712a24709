// Linux glue for code signatures: a process's executable is reached through /proc.
#include <fcntl.h>

#include "helper/code_signature.h"
#include "helper/process.h"

namespace veltrane::helper {

Result<CodeIdentity, SignatureError> ownCodeIdentity() {
  FileDescriptor self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self.valid()) return failed(SignatureError{"The helper's own executable could not be read."});
  return readSignature(self.get());
}

std::optional<CodeIdentity> processCodeIdentity(pid_t pid, SignatureCache& cache) {
  FileDescriptor executable(open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!executable.valid()) return std::nullopt;
  return cache.verify(executable.get());
}

}  // namespace veltrane::helper
