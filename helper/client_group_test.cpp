// The client group vouches for the application only with no members and as nobody's primary group.
#include "helper/client_group.h"

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

TEST(ClientGroup, VouchesOnlyWhenNoUserCanHaveItOtherwise) {
  struct Case {
    const char* name;
    std::optional<GroupEntry> entry;
    std::vector<std::string> primaryOf;
    std::string problem;
  };
  const Case cases[] = {
      {"no members, nobody's primary group", GroupEntry{991, {}}, {}, ""},
      {"missing", std::nullopt, {}, "There is no group veltrane-client."},
      {"with members", GroupEntry{991, {"alice", "bob"}}, {}, "The group veltrane-client has members (alice, bob)."},
      {"a user's primary group", GroupEntry{991, {}}, {"carol"},
       "The group veltrane-client is the primary group of carol."},
  };
  for (const auto& c : cases) {
    auto judged = judgeClientGroup("veltrane-client", c.entry, c.primaryOf);
    EXPECT_EQ(judged ? "" : judged.error().reason, c.problem) << c.name;
    if (judged) {
      EXPECT_EQ(judged.value(), 991u) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::helper
