#include "discovery/cli/command_line.h"

#include <gtest/gtest.h>

#include "discovery/cli/test_output.h"
#include "discovery/cli/tool.h"

namespace veltrane {
namespace {

using Args = std::vector<std::string>;

Args line(std::initializer_list<const char*> words) {
  Args args{"/usr/bin/veltrane_local_devices"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

TEST(CommandLine, RejectsWhatTheGrammarDoesNot) {
  const Args invalid[] = {
      {"veltrane_local_devices"},
      line({""}),
      line({"Scan"}),
      line({"INFO"}),
      line({" scan"}),
      line({"scan "}),
      line({"help"}),
      line({"check-services", "en0", "192.168.1.5"}),
      line({"check-services", "en0", "192.168.1.5", "00:11:22:33:44:55", "extra"}),
      // What no Linux interface can be called.
      line({"scan", "abcdefghijklmnop"}),
      line({"scan", "auto "}),
      line({"scan", "en0:1"}),
      line({"watch", "br/lan"}),
      line({"scan", "eth 0"}),
      line({"scan", "eth\t0"}),
      line({"scan", "eth\n"}),
      line({"scan", "eth\xa0"}),
      Args{"veltrane_local_devices", "scan", std::string("eth\0" "0", 5)},
      line({"scan", "."}),
      line({"watch", ".."}),
  };
  for (const Args& args : invalid) {
    EXPECT_FALSE(parseCommandLine(args).has_value()) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, AcceptsCommandsAndSelectors) {
  struct Case {
    Args args;
    Command expected;
  } cases[] = {
      {line({"info"}), InfoCommand{}},
      {line({"vendor-info", "ignored"}), VendorInfoCommand{}},
      {line({"vendor-update"}), VendorUpdateCommand{}},
      {line({"check-services", "en0", "fe80::1%en0", "0:1b:63:a:bb:cc"}),
       CheckServicesCommand{"en0", "fe80::1%en0", "0:1b:63:a:bb:cc"}},
      {line({"scan"}), ScanCommand{"auto", false}},
      {line({"scan", "bridge100", "ignored"}), ScanCommand{"bridge100", false}},
      {line({"watch", "utun3"}), ScanCommand{"utun3", true}},
      {line({"scan", ""}), ScanCommand{"", false}},
      {line({"scan", "abcdefghijklmno"}), ScanCommand{"abcdefghijklmno", false}},
      {line({"watch", "auto"}), ScanCommand{"auto", true}},
      // Linux interface names, their case kept.
      {line({"scan", "br-lan"}), ScanCommand{"br-lan", false}},
      {line({"scan", "WAN"}), ScanCommand{"WAN", false}},
      {line({"watch", "eth0.100"}), ScanCommand{"eth0.100", true}},
      {line({"scan", "br-0123456789ab"}), ScanCommand{"br-0123456789ab", false}},
      {line({"scan", "wlp0s20f3"}), ScanCommand{"wlp0s20f3", false}},
      {line({"scan", "veth_a@b"}), ScanCommand{"veth_a@b", false}},
      {line({"scan", "Auto"}), ScanCommand{"Auto", false}},
      {line({"scan", "\xc3\xa9th0"}), ScanCommand{"\xc3\xa9th0", false}},
  };
  for (const Case& c : cases) {
    auto parsed = parseCommandLine(c.args);
    ASSERT_TRUE(parsed.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*parsed, c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(Tool, InvalidCommandPrintsErrorDocumentAndFails) {
  CapturedOutput out;
  EXPECT_EQ(runTool({"veltrane_local_devices"}, out), 1);
  EXPECT_EQ(out.text, "{\"error\":\"The local discovery command is invalid.\"}\n");

  CapturedOutput four;
  EXPECT_EQ(runTool(line({"check-services", "a", "b"}), four), 1);
  EXPECT_EQ(four.lines(), Args{"{\"error\":\"The local discovery command is invalid.\"}"});
}

}  // namespace
}  // namespace veltrane
