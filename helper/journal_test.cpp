// The record's lines: one line whatever a command holds, cut to 200 bytes between characters.
#include "helper/journal.h"

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

TEST(RecordedCommand, IsOneLineThatReadsBackAsTheWords) {
  struct Case { const char* name; std::string executable; std::vector<std::string> arguments; std::string line; };
  const std::string pad(191, 'a');  // "ü" would take bytes 200 and 201
  const Case cases[] = {
      {"plain words", "/bin/echo", {"hello", "--x=1"}, "/bin/echo hello --x=1"},
      {"no arguments", "/bin/true", {}, "/bin/true"},
      {"a space and an empty word", "/bin/sh", {"-c", "echo hi", ""}, "/bin/sh -c \"echo hi\" \"\""},
      {"a line break and a tab", "/bin/echo", {"one\ntwo\tthree"}, "/bin/echo \"one\\ntwo\\tthree\""},
      {"control characters", "/bin/echo", {std::string("\x1b[2J\x7f\r", 6)}, "/bin/echo \"\\x1b[2J\\x7f\\x0d\""},
      {"quotes and backslashes", "/bin/echo", {"say \"\\\""}, "/bin/echo \"say \\\"\\\\\\\"\""},
      {"UTF-8 kept", "/bin/echo", {"Jürgen"}, "/bin/echo Jürgen"},
      {"cut at 200 bytes", "/bin/echo", {std::string(300, 'x')}, "/bin/echo " + std::string(190, 'x')},
      {"cut between characters", "/bin/e", {pad, "ü"}, "/bin/e " + pad + " "},
      {"many arguments", "/bin/echo", std::vector<std::string>(5000, "ab"),
       ("/bin/echo" + [] { std::string words; for (int i = 0; i < 64; ++i) words += " ab"; return words; }())
           .substr(0, 200)},
  };
  for (const auto& c : cases) {
    CommandRequest request{"0b9ad9a3-3a60-4d8e-9d5c-2a3c1f1c0e11", c.executable, c.arguments, 10};
    std::string line = recordedCommand(request);
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_LE(line.size(), recordedCommandLimit) << c.name;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
  }
}

TEST(JournalEntry, NamesTheClientAsFarAsItIsKnown) {
  struct Case { const char* name; ClientRecord client; std::string message; };
  const Case cases[] = {
      {"before its credentials", {":1.7", std::nullopt, 0, ""}, "Refused Poll from connection :1.7: Why."},
      {"before its pin", {":1.7", 1000, 42, ""}, "Refused Poll from user 1000, process 42: Why."},
      {"pinned", {":1.7", 1000, 42, "/opt/my app"}, "Refused Poll from user 1000, process 42, client \"/opt/my app\": Why."},
  };
  for (const auto& c : cases) {
    auto entry = callRefused(c.client, "Poll", "Why.");
    EXPECT_EQ(entry.message, c.message) << c.name;
    EXPECT_EQ(entry.kind, JournalEntry::Kind::refused) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::helper
