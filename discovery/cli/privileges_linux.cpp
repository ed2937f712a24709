// Capabilities on Linux, through libcap.
#include "discovery/cli/privileges.h"

#include <sys/capability.h>

namespace veltrane {

bool dropCapabilities() {
  cap_t none = cap_init();
  if (none == nullptr) return false;
  const bool dropped = cap_clear(none) == 0 && cap_set_proc(none) == 0;
  cap_free(none);
  return dropped;
}

}  // namespace veltrane
