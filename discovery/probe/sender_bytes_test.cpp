#include "discovery/probe/sender_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

TEST(SenderBytes, ASenderPastItsShareIsNotReadAndTakesNothingFromOthers) {
  SenderBytes bytes(100, 2);
  const struct {
    const char* sender;
    std::size_t size;
    bool read;
  } steps[] = {
      {"10.0.0.5", 60, true},
      {"fe80::5", 99, true},   // another address, another share
      {"10.0.0.5", 40, true},  // reaches the share, still read
      {"10.0.0.5", 1, false},
      {"10.0.0.5", 0, false},
      {"fe80::5", 1, true},    // reaches it now
      {"fe80::5", 1, false},
      // Two senders are counted; a third is read with no count at all.
      {"10.0.0.6", 500, true},
      {"10.0.0.6", 500, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(bytes.read(step.sender, step.size), step.read) << step.sender << " " << step.size;
  }
  EXPECT_EQ(bytes.spent(), (std::vector<std::string>{"10.0.0.5", "fe80::5"}));
}

}  // namespace
}  // namespace veltrane
