// Tests of the view's Linux glue that need no child process: how the tool's
// end is told.
#include <gtest/gtest.h>

#include <csignal>

#include "view/view_platform.h"

namespace veltrane::view {
namespace {

TEST(ToolEnd, SaysHowTheToolEnded) {
  EXPECT_EQ((ToolEnd{3, 0}).description(), "ended with status 3");
  EXPECT_EQ((ToolEnd{128 + SIGKILL, SIGKILL}).description(), "was ended by signal 9 (Killed)");
}

}  // namespace
}  // namespace veltrane::view
