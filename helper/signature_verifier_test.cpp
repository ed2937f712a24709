// The verifier: verdicts off the caller's thread, deadlines, one check per file version, the cache.
#include "helper/signature_verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "helper/testing/wakes.h"

namespace veltrane::helper {
namespace {

using Clock = SignatureVerifier::Clock;
using namespace std::chrono_literals;


/// A check that waits until the test lets it finish, and counts its runs.
class HeldCheck {
 public:
  SignatureVerifier::Verdict operator()(int) {
    ++runs;
    released.wait();
    return CodeIdentity{"com.orvellum.Veltrane", "TEAM"};
  }
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

class Verifier : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veltrane-verifier.XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
    std::ofstream(path_) << "first version";
  }
  void TearDown() override { unlink(path_.c_str()); }

  FileDescriptor open() const { return FileDescriptor(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

  std::string path_;
  Wakes wakes_;
};

struct Outcome {
  int calls = 0;
  std::optional<SignatureVerifier::Verdict> verdict;
};

SignatureVerifier::Done recordInto(Outcome& outcome) {
  return [&outcome](const SignatureVerifier::Verdict& verdict) {
    ++outcome.calls;
    outcome.verdict = verdict;
  };
}

TEST_F(Verifier, ACallWaitsForItsVerdictOrIsRefusedAtItsDeadline) {
  auto check = std::make_shared<HeldCheck>();
  SignatureVerifier verifier([check](int fd) { return (*check)(fd); }, [this] { wakes_.wake(); });
  auto now = Clock::now();
  Outcome late, patient;
  verifier.verify(open(), now + 1s, recordInto(late));
  verifier.verify(open(), now + 1h, recordInto(patient));
  EXPECT_EQ(late.calls + patient.calls, 0) << "nothing is known before the check has run";
  EXPECT_EQ(verifier.deliver(now), now + 1s);
  EXPECT_EQ(verifier.deliver(now + 1s), now + 1h);
  ASSERT_EQ(late.calls, 1);
  ASSERT_FALSE(late.verdict->ok());
  EXPECT_EQ(late.verdict->error(), checkTimedOut);
  EXPECT_EQ(patient.calls, 0) << "the other call still waits";

  check->release.set_value();
  ASSERT_TRUE(wakes_.waitFor(1));
  EXPECT_EQ(verifier.deliver(now + 1s), std::nullopt);
  ASSERT_EQ(patient.calls, 1);
  EXPECT_TRUE(patient.verdict->ok());
  EXPECT_EQ(late.calls, 1) << "a refused call is not answered twice";
  EXPECT_EQ(check->runs, 1) << "both calls were served by one check of the same file";
}

TEST_F(Verifier, AKnownVerdictIsGivenAtOnceUntilTheFileChanges) {
  std::atomic<int> runs{0};
  SignatureVerifier verifier(
      [&](int) -> SignatureVerifier::Verdict {
        ++runs;
        return failed(SignatureError{"The file carries no signature."});
      },
      [this] { wakes_.wake(); });
  Outcome first;
  verifier.verify(open(), Clock::now() + 1h, recordInto(first));
  ASSERT_TRUE(wakes_.waitFor(1));
  verifier.deliver(Clock::now());
  ASSERT_EQ(first.calls, 1);

  Outcome again;
  verifier.verify(open(), Clock::now() + 1h, recordInto(again));
  EXPECT_EQ(again.calls, 1) << "answered inside verify, from the cache";
  EXPECT_EQ(runs, 1);

  // The same inode, rewritten in place: the old verdict must not stand.
  {
    std::ofstream file(path_, std::ios::in | std::ios::out);
    file << "other";
  }
  Outcome changed;
  verifier.verify(open(), Clock::now() + 1h, recordInto(changed));
  EXPECT_EQ(changed.calls, 0);
  ASSERT_TRUE(wakes_.waitFor(2));
  verifier.deliver(Clock::now());
  EXPECT_EQ(changed.calls, 1);
  EXPECT_EQ(runs, 2);
}

TEST(FileIdentity, TellsVersionsOfOneFileApart) {
  char pattern[] = "/tmp/veltrane-identity.XXXXXX";
  FileDescriptor fd(mkstemp(pattern));
  ASSERT_TRUE(fd.valid());
  auto before = identifyFile(fd.get());
  ASSERT_TRUE(before);
  EXPECT_EQ(identifyFile(fd.get()), before);
  // Same size, same inode, a modification time put back: the change time still moves.
  ASSERT_EQ(write(fd.get(), "x", 1), 1);
  ASSERT_EQ(ftruncate(fd.get(), 0), 0);
  timespec times[2] = {{0, UTIME_OMIT}, {before->modified[0], before->modified[1]}};
  ASSERT_EQ(futimens(fd.get(), times), 0);
  auto after = identifyFile(fd.get());
  unlink(pattern);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, before->size);
  EXPECT_EQ(after->modified[0], before->modified[0]);
  EXPECT_FALSE(*after == *before);
}

}  // namespace
}  // namespace veltrane::helper
