// Where command groups are made: the unified hierarchy's mount and this process's group in it.
#include "helper/control_group.h"

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

const char* const hybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char* const unifiedMounts =
    "24 30 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "28 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
const char* const nestedMount = "28 24 0:26 /machine.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const char* const legacyMounts = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

TEST(ControlGroupParent, IsTheOwnGroupBelowTheUnifiedMount) {
  struct Case { const char* name; const char* mounts; const char* groups; std::optional<std::string> parent; };
  const Case cases[] = {
      {"unified, in a service", unifiedMounts, "0::/system.slice/veltrane.service\n",
       "/sys/fs/cgroup/system.slice/veltrane.service"},
      {"unified, at the root", unifiedMounts, "0::/\n", "/sys/fs/cgroup"},
      {"hybrid, beside the legacy lines", hybridMounts, "4:memory:/x\n1:cpu:/\n0::/\n", "/sys/fs/cgroup/unified"},
      {"a mount of a subtree", nestedMount, "0::/machine.slice/vm\n", "/sys/fs/cgroup/vm"},
      {"a group outside the mounted subtree", nestedMount, "0::/system.slice\n", std::nullopt},
      {"a group beside the subtree that shares its prefix", nestedMount, "0::/machine.slice2\n", std::nullopt},
      {"legacy hierarchies only", legacyMounts, "1:cpu:/\n", std::nullopt},
      {"no unified mount", legacyMounts, "0::/\n", std::nullopt},
      {"no unified group", unifiedMounts, "1:name=systemd:/\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controlGroupParent(c.mounts, c.groups), c.parent) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::helper
