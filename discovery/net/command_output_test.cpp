#include "discovery/net/command_output.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using namespace std::chrono_literals;

std::string shell(const std::string& script, std::chrono::milliseconds limit = kCommandTimeLimit) {
  return commandOutput("/bin/sh", {"-c", script}, limit);
}

TEST(CommandOutput, AnswersStandardOutputOnly) {
  struct Case {
    const char* script;
    std::string expected;
  } cases[] = {
      {"echo table", "table\n"},
      {"echo out; echo err >&2", "out\n"},
      {"echo partial; exit 3", "partial\n"},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"true", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell(c.script), c.expected) << c.script;
  }
  EXPECT_EQ(commandOutput("/bin/echo", {"-n", "two words", "*"}), "two words *");
}

TEST(CommandOutput, ReadsLargeOutputWhole) {
  EXPECT_EQ(shell("head -c 1048576 /dev/zero | tr '\\0' x").size(), 1048576u);
}

TEST(CommandOutput, IsEmptyWhenTheCommandCannotStart) {
  EXPECT_EQ(commandOutput("/nonexistent/ndp", {"-an"}), "");
  EXPECT_EQ(commandOutput("/dev/null", {}), "");
}

// Runs `script` with the limit hit and answers whether its process is gone.
bool leavesNoProcess(const std::string& script) {
  const auto pidFile = std::filesystem::temp_directory_path() /
                       ("command_output_test." + std::to_string(::getpid()));
  EXPECT_EQ(shell("echo $$ > " + pidFile.string() + "; " + script, 300ms), "") << script;
  std::ifstream file(pidFile);
  pid_t pid = 0;
  file >> pid;
  std::filesystem::remove(pidFile);
  if (pid <= 0) return false;
  // A zombie would still answer; a reaped child does not.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(CommandOutput, KillsAndReapsACommandThatOverrunsItsLimit) {
  EXPECT_TRUE(leavesNoProcess("echo early; exec sleep 30"));
  // Closing standard output is not finishing.
  EXPECT_TRUE(leavesNoProcess("echo early; exec >&-; exec sleep 30"));
}

}  // namespace
}  // namespace veltrane
