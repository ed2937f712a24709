// Linux glue for code signatures: the helper's own executable is reached through /proc.
#include <fcntl.h>

#include "helper/code_signature.h"
#include "helper/process.h"

namespace veltrane::helper {

Result<CodeIdentity, SignatureError> ownCodeIdentity() {
  FileDescriptor self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self.valid()) return failed(SignatureError{"The helper's own executable could not be read."});
  return readSignature(self.get());
}

}  // namespace veltrane::helper
