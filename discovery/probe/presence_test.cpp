#include "discovery/probe/presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

TEST(NudgePlan, EachAddressOnceInOrderAFewAPassAndNoMoreThanTheLimit) {
  NudgePlan plan(4);
  EXPECT_TRUE(plan.add("fe80::1"));
  EXPECT_TRUE(plan.add("10.0.0.5"));
  EXPECT_FALSE(plan.add("fe80::1"));
  EXPECT_TRUE(plan.add("10.0.0.6"));
  EXPECT_EQ(plan.next(2), (std::vector<std::string>{"fe80::1", "10.0.0.5"}));
  EXPECT_FALSE(plan.add("10.0.0.5"));  // sent already
  EXPECT_TRUE(plan.add("10.0.0.7"));
  EXPECT_FALSE(plan.add("10.0.0.8"));  // the round's limit
  EXPECT_EQ(plan.next(16), (std::vector<std::string>{"10.0.0.6", "10.0.0.7"}));
  EXPECT_TRUE(plan.next(16).empty());
  EXPECT_EQ(NudgePlan().planned(), 0u);
}

TEST(PresenceBoard, HandsEachLearntAddressOverOnce) {
  PresenceBoard board;
  board.learn("fe80::1");
  board.learn("10.0.0.5");
  board.learn("fe80::1");
  EXPECT_EQ(board.takeLearnt(), (std::vector<std::string>{"fe80::1", "10.0.0.5"}));
  board.learn("10.0.0.5");
  EXPECT_TRUE(board.takeLearnt().empty());

  const uint64_t before = board.version();
  board.markPresent("10.0.0.5");
  board.markPresent("10.0.0.5");
  EXPECT_EQ(board.version(), before + 1);
  EXPECT_TRUE(board.present("10.0.0.5"));
  EXPECT_FALSE(board.present("10.0.0.6"));
}

Advertisement record(const std::string& sender, int n) {
  return {sender, "", "", "", "", "UPnP", "SSDP", "Thing/" + std::to_string(n), ""};
}

std::vector<std::string> senders(const AdvertisementSet& records) {
  std::vector<std::string> out;
  for (const Advertisement& a : records) out.push_back(a.address + "#" + a.software);
  return out;
}

// Records from senders that are not present give nothing at the end, and
// while the window lasts they cannot keep a present sender's records out.
TEST(MulticastPool, KeepsEverySendersShareAndFillsTheCeilingFromPresentSenders) {
  std::set<std::string, std::less<>> present = {"10.0.0.5"};
  auto isPresent = [&](std::string_view sender) { return present.find(sender) != present.end(); };
  MulticastPool pool(2, 4, isPresent);
  for (int n = 0; n < 3; ++n) pool.add(record("10.0.0.99", n));  // a share of two
  pool.add(record("10.0.0.99", 0));                               // the same record again
  pool.add(record("10.0.0.98", 0));
  pool.add(record("10.0.0.97", 0));
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_FALSE(pool.wants("10.0.0.96"));
  // Full: a present sender's record takes the latest absent sender's place.
  EXPECT_TRUE(pool.wants("10.0.0.5"));
  pool.add(record("10.0.0.5", 0));
  pool.add(record("10.0.0.5", 1));
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_FALSE(pool.wants("10.0.0.5"));  // its share

  present.insert("10.0.0.99");
  EXPECT_EQ(senders(pool.kept(192, isPresent)),
            (std::vector<std::string>{"10.0.0.5#Thing/0", "10.0.0.5#Thing/1", "10.0.0.99#Thing/0",
                                      "10.0.0.99#Thing/1"}));
  // The ceiling takes the earliest records of present senders.
  EXPECT_EQ(senders(pool.kept(2, isPresent)),
            (std::vector<std::string>{"10.0.0.99#Thing/0", "10.0.0.99#Thing/1"}));
}

}  // namespace
}  // namespace veltrane
