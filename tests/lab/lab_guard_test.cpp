// The lab guard refuses every process that is not inside a lab's scanner namespace.
#include "tests/lab/lab_guard.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

namespace veltrane::lab {
namespace {

const char* const kVariables[] = {"VELTRANE_LAB", "VELTRANE_LAB_NETNS", "VELTRANE_LAB_OUTER_NETNS",
                                  "VELTRANE_LAB_INTERFACE", "VELTRANE_LAB_SUBNET", "VELTRANE_LAB_ADDRESS"};

std::string ownNetns() {
  struct stat st{};
  stat("/proc/self/ns/net", &st);
  return std::to_string(st.st_ino);
}

// Sets the lab variables for one case and clears them afterwards.
struct Environment {
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [k, v] : values) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    for (const char* v : kVariables) unsetenv(v);
  }
};

TEST(LabGuard, RefusesOutsideTheLab) {
  const std::string own = ownNetns();
  // Each row forges one more piece of a lab; this process still is not in one.
  const struct {
    std::map<std::string, std::string> env;
    std::string reason;
  } cases[] = {
      {{}, "VELTRANE_LAB is not set"},
      {{{"VELTRANE_LAB", "abc123"}, {"VELTRANE_LAB_NETNS", "1"}}, "is not the lab's scanner namespace"},
      {{{"VELTRANE_LAB", "abc123"}, {"VELTRANE_LAB_NETNS", own}, {"VELTRANE_LAB_OUTER_NETNS", own}},
       "the one it was started from"},
      {{{"VELTRANE_LAB", "abc123"}, {"VELTRANE_LAB_NETNS", own}, {"VELTRANE_LAB_INTERFACE", "eth0"}},
       "not named after the run"},
      {{{"VELTRANE_LAB", "abc123"}, {"VELTRANE_LAB_NETNS", own}, {"VELTRANE_LAB_INTERFACE", "lababc123"},
        {"VELTRANE_LAB_SUBNET", "8.8.8.0/24"}},
       "not a private /24"},
      {{{"VELTRANE_LAB", "abc123"}, {"VELTRANE_LAB_NETNS", own}, {"VELTRANE_LAB_INTERFACE", "lababc123"},
        {"VELTRANE_LAB_SUBNET", "10.1.2.0/16"}},
       "not a private /24"},
      {{{"VELTRANE_LAB", "abc123"}, {"VELTRANE_LAB_NETNS", own}, {"VELTRANE_LAB_INTERFACE", "lababc123"},
        {"VELTRANE_LAB_SUBNET", "10.1.2.0/24"}, {"VELTRANE_LAB_ADDRESS", "10.1.3.10"}},
       "not in the lab subnet"},
      // Every variable forged: the interface is still missing here (or the
      // machine's own addresses lie outside the subnet).
      {{{"VELTRANE_LAB", "abc123"}, {"VELTRANE_LAB_NETNS", own}, {"VELTRANE_LAB_INTERFACE", "lababc123"},
        {"VELTRANE_LAB_SUBNET", "10.1.2.0/24"}, {"VELTRANE_LAB_ADDRESS", "10.1.2.10"}},
       ""},
  };
  for (const auto& c : cases) {
    Environment env(c.env);
    const std::string why = guardFailure();
    EXPECT_FALSE(why.empty()) << "accepted with " << c.env.size() << " variables";
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace veltrane::lab
