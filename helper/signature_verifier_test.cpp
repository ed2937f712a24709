// The verifier: verdicts off the caller's thread, deadlines, one check per file version, the cache
// and its evictions, users' turns.
#include "helper/signature_verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <sys/stat.h>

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

  // Asks for the verdict on the file open as `fd`, for `user`.
  static void verify(SignatureVerifier& verifier, FileDescriptor fd, Clock::time_point deadline,
                     SignatureVerifier::Done done, uid_t user = 1000) {
    auto identity = identifyFile(fd.get());
    ASSERT_TRUE(identity);
    verifier.verify(std::move(fd), *identity, user, deadline, std::move(done));
  }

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
  verify(verifier, open(), now + 1s, recordInto(late));
  verify(verifier, open(), now + 1h, recordInto(patient));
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
  verify(verifier, open(), Clock::now() + 1h, recordInto(first));
  ASSERT_TRUE(wakes_.waitFor(1));
  verifier.deliver(Clock::now());
  ASSERT_EQ(first.calls, 1);

  Outcome again;
  verify(verifier, open(), Clock::now() + 1h, recordInto(again));
  EXPECT_EQ(again.calls, 1) << "answered inside verify, from the cache";
  EXPECT_EQ(runs, 1);

  // The same inode, rewritten in place: the old verdict must not stand.
  {
    std::ofstream file(path_, std::ios::in | std::ios::out);
    file << "other";
  }
  Outcome changed;
  verify(verifier, open(), Clock::now() + 1h, recordInto(changed));
  EXPECT_EQ(changed.calls, 0);
  ASSERT_TRUE(wakes_.waitFor(2));
  verifier.deliver(Clock::now());
  EXPECT_EQ(changed.calls, 1);
  EXPECT_EQ(runs, 2);
}

/// Files of the tests' own, named by their inode when a check opens them.
class Files {
 public:
  Files() {
    char pattern[] = "/tmp/veltrane-verifier-files.XXXXXX";
    if (mkdtemp(pattern) != nullptr) folder_ = pattern;
  }
  ~Files() {
    for (const auto& [inode, name] : names_) unlink((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
  }
  // Made at its first use, the same version of the file every time after.
  FileDescriptor open(const std::string& name) {
    std::string path = folder_ + "/" + name;
    if (access(path.c_str(), F_OK) != 0) std::ofstream(path) << name;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    fstat(fd.get(), &status);
    std::lock_guard<std::mutex> hold(lock_);
    names_[status.st_ino] = name;
    return fd;
  }
  std::string nameOf(int fd) {
    struct stat status {};
    fstat(fd, &status);
    std::lock_guard<std::mutex> hold(lock_);
    return names_[status.st_ino];
  }

 private:
  std::string folder_;
  std::mutex lock_;
  std::map<ino_t, std::string> names_;
};

/// What a held check has started, in order; each start waits until the test
/// lets it go.
class HeldStarts {
 public:
  void start(std::string what) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      order_.push_back(std::move(what));
    }
    started_.notify_all();
    gate_.acquire();
  }
  void release(int count) { gate_.release(count); }
  bool waitUntilStarted(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return started_.wait_for(hold, std::chrono::seconds(30), [&] { return order_.size() >= count; });
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> hold(lock_);
    return order_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> order_;
  std::condition_variable started_;
  std::counting_semaphore<64> gate_{0};
};

/// A check that records which file it checks, and holds each until the test lets it go.
class OrderedCheck : public HeldStarts {
 public:
  explicit OrderedCheck(Files& files) : files_(files) {}
  SignatureVerifier::Verdict operator()(int fd) {
    start(files_.nameOf(fd));
    return CodeIdentity{"com.orvellum.Veltrane", "TEAM"};
  }

 private:
  Files& files_;
};

// One user who waits for many files holds up another user's file by one check at most.
TEST_F(Verifier, UsersTakeTurns) {
  Files files;
  OrderedCheck check(files);
  SignatureVerifier verifier([&](int fd) { return check(fd); }, [this] { wakes_.wake(); });
  auto later = Clock::now() + 1h;
  Outcome outcomes[5];
  verify(verifier, files.open("flood-1"), later, recordInto(outcomes[0]), 1001);
  verify(verifier, files.open("flood-2"), later, recordInto(outcomes[1]), 1001);
  verify(verifier, files.open("flood-3"), later, recordInto(outcomes[2]), 1001);
  verify(verifier, files.open("flood-4"), later, recordInto(outcomes[3]), 1001);
  verify(verifier, files.open("genuine"), later, recordInto(outcomes[4]), 1000);
  check.release(5);
  ASSERT_TRUE(wakes_.waitFor(5));
  verifier.deliver(Clock::now());
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.calls, 1);
  std::vector<std::string> expected = {"flood-1", "genuine", "flood-2", "flood-3", "flood-4"};
  EXPECT_EQ(check.order(), expected);
}

// A verdict nobody waits for any more is not worth a check.
TEST_F(Verifier, AFileWhoseCallsAllGaveUpIsNotChecked) {
  Files files;
  OrderedCheck check(files);
  SignatureVerifier verifier([&](int fd) { return check(fd); }, [this] { wakes_.wake(); });
  auto now = Clock::now();
  Outcome first, abandoned, kept, last;
  verify(verifier, files.open("first"), now + 1s, recordInto(first));
  ASSERT_TRUE(check.waitUntilStarted(1));
  verify(verifier, files.open("abandoned"), now + 1s, recordInto(abandoned));
  verify(verifier, files.open("kept"), now + 1s, recordInto(kept));
  verify(verifier, files.open("kept"), now + 1h, recordInto(kept));
  verifier.deliver(now + 1s);
  EXPECT_EQ(abandoned.calls, 1);
  EXPECT_EQ(abandoned.verdict->error(), checkTimedOut);
  verify(verifier, files.open("last"), now + 1h, recordInto(last));
  check.release(3);
  ASSERT_TRUE(wakes_.waitFor(3));
  verifier.deliver(now + 1s);
  std::vector<std::string> expected = {"first", "kept", "last"};
  EXPECT_EQ(check.order(), expected);
  EXPECT_EQ(kept.calls, 2) << "one call at its deadline, one with the verdict";
  EXPECT_TRUE(kept.verdict->ok());
}

/// A check in as many slices as its file's name says ("big-5"), each slice held
/// until the test lets it go; records each slice as "name:slice".
class SlicedCheck : public HeldStarts {
 public:
  explicit SlicedCheck(Files& files) : files_(files) {}
  SignatureVerifier::Slices begin(int fd) {
    std::string name = files_.nameOf(fd);
    int slices = std::stoi(name.substr(name.rfind('-') + 1));
    auto done = std::make_shared<int>(0);
    return [this, name, slices, done]() -> std::optional<SignatureVerifier::Verdict> {
      start(name + ":" + std::to_string(++*done));
      if (*done < slices) return std::nullopt;
      return SignatureVerifier::Verdict(CodeIdentity{"com.orvellum.Veltrane", "TEAM"});
    };
  }

 private:
  Files& files_;
};

// A large file is checked a slice at a time: another user's small file comes
// between two of its slices, not after all of them.
TEST_F(Verifier, AnotherUsersFileComesBetweenTheSlicesOfALargeOne) {
  Files files;
  SlicedCheck check(files);
  SignatureVerifier verifier([&](int fd) { return check.begin(fd); }, [this] { wakes_.wake(); });
  auto later = Clock::now() + 1h;
  Outcome large, small;
  verify(verifier, files.open("large-4"), later, recordInto(large), 1001);
  ASSERT_TRUE(check.waitUntilStarted(1));
  verify(verifier, files.open("small-1"), later, recordInto(small), 1000);
  check.release(5);
  ASSERT_TRUE(wakes_.waitFor(2));
  verifier.deliver(Clock::now());
  std::vector<std::string> expected = {"large-4:1", "small-1:1", "large-4:2", "large-4:3", "large-4:4"};
  EXPECT_EQ(check.order(), expected);
  EXPECT_TRUE(large.verdict && large.verdict->ok());
  EXPECT_TRUE(small.verdict && small.verdict->ok());
}

// When the cache is full, the verdict used longest ago goes, one at a time.
TEST_F(Verifier, AFullCacheForgetsTheVerdictUsedLongestAgo) {
  Files files;
  std::atomic<int> runs{0};
  SignatureVerifier verifier(
      [&](int) -> SignatureVerifier::Verdict {
        ++runs;
        return CodeIdentity{"com.orvellum.Veltrane", "TEAM"};
      },
      [this] { wakes_.wake(); }, 2);
  int wakes = 0;
  // Whether the verdict on `name` was known without a check.
  auto known = [&](const std::string& name) {
    Outcome outcome;
    verify(verifier, files.open(name), Clock::now() + 1h, recordInto(outcome));
    if (outcome.calls == 1) return true;
    EXPECT_TRUE(wakes_.waitFor(++wakes));
    verifier.deliver(Clock::now());
    EXPECT_EQ(outcome.calls, 1);
    return false;
  };
  EXPECT_FALSE(known("a"));
  EXPECT_FALSE(known("b"));
  EXPECT_TRUE(known("a")) << "a is now the one used last";
  EXPECT_FALSE(known("c")) << "c takes b's place";
  EXPECT_TRUE(known("a"));
  EXPECT_TRUE(known("c"));
  EXPECT_FALSE(known("b"));
  EXPECT_EQ(runs, 4);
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
