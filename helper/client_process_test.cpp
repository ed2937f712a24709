// Client processes: the pin against a process that ended, started another program, is traced, lost the
// client group, is open to its user or runs code from files that others can change; map_files names.
#include "helper/client_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;

// The group a child takes, as an application set-group-ID to the client group has it.
constexpr gid_t clientGroup = 4242;

/// How a child of the test runs.
enum class Credentials {
  application,  // nobody with the client group, as effective and saved group: not dumpable
  dumpable,     // the same, then made dumpable again
  root,         // the test's own, root
};

/// A child of the test that waits for orders: 'e' starts /bin/sleep in its place,
/// 'l' loads the library at the path that follows; each order but 'e' is acknowledged.
class Child {
 public:
  explicit Child(Credentials credentials = Credentials::application) {
    int orders[2];
    int acks[2];
    if (pipe(orders) != 0 || pipe(acks) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(orders[1]);
      close(acks[0]);
      // Changing its credentials makes a process not dumpable, as a secure exec does.
      if (credentials != Credentials::root &&
          (setresgid(clientGroup, clientGroup, clientGroup) != 0 || setresuid(65534, 65534, 65534) != 0)) {
        _exit(1);
      }
      if (credentials == Credentials::dumpable && prctl(PR_SET_DUMPABLE, 1) != 0) _exit(1);
      serve(orders[0], acks[1]);
    }
    close(orders[0]);
    close(acks[1]);
    orders_ = FileDescriptor(orders[1]);
    acks_ = FileDescriptor(acks[0]);
  }
  ~Child() { end(); }

  pid_t pid() const { return pid_; }

  // Whether the child has set itself up; it acknowledges any order.
  bool ready() { return load(""); }

  bool load(const std::string& library) {
    std::string order = "l" + library + "\n";
    char ack = 0;
    return write(orders_.get(), order.data(), order.size()) == static_cast<ssize_t>(order.size()) &&
           read(acks_.get(), &ack, 1) == 1 && ack == 'y';
  }

  bool startAnotherProgram() {
    std::string before = exe();
    if (write(orders_.get(), "e\n", 2) != 2) return false;
    for (int i = 0; i < 1000 && exe() == before; ++i) std::this_thread::sleep_for(5ms);
    return exe() != before;
  }

  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  [[noreturn]] static void serve(int orders, int acks) {
    std::string line;
    char c = 0;
    while (read(orders, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "e") {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
      }
      char ack = line == "l" || (line[0] == 'l' && dlopen(line.c_str() + 1, RTLD_NOW) != nullptr) ? 'y' : 'n';
      if (write(acks, &ack, 1) != 1) _exit(1);
      line.clear();
    }
    _exit(0);
  }

  std::string exe() const {
    char target[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
  }

  pid_t pid_ = 0;
  FileDescriptor orders_;
  FileDescriptor acks_;
};

std::string refusalOf(const Result<FileDescriptor, ClientRefusal>& examined) {
  return examined ? "" : examined.error().reason;
}

TEST(PinnedProcess, AProcessThatEndedIsGoneWhateverNowHoldsItsId) {
  Child child;
  ASSERT_TRUE(child.ready());
  auto sighting = sightProcess(child.pid());
  ASSERT_TRUE(sighting);

  // What the connection's appearance saw is another process than the one now at
  // its ID: the same as an ID taken over after the original ended.
  ProcessSighting earlier = *sighting;
  earlier.startTime -= 1;
  auto successor = PinnedProcess::pin(child.pid(), earlier, clientGroup);
  ASSERT_FALSE(successor.ok());
  EXPECT_EQ(successor.error(), clientGone);

  auto pinned = PinnedProcess::pin(child.pid(), sighting, clientGroup);
  ASSERT_TRUE(pinned.ok()) << pinned.error().reason;
  EXPECT_EQ(pinned.value().process(), *sighting);
  EXPECT_EQ(refusalOf(pinned.value().examine()), "");
  child.end();
  EXPECT_EQ(refusalOf(pinned.value().examine()), clientGone.reason);
}

TEST(PinnedProcess, AProcessThatStartedAnotherProgramIsReplaced) {
  Child child;
  ASSERT_TRUE(child.ready());
  auto sighting = sightProcess(child.pid());
  auto pinned = PinnedProcess::pin(child.pid(), sighting, clientGroup);
  ASSERT_TRUE(sighting && pinned.ok());
  ASSERT_TRUE(child.startAnotherProgram());
  EXPECT_EQ(refusalOf(pinned.value().examine()), clientReplaced.reason) << "pinned before the exec";
  auto late = PinnedProcess::pin(child.pid(), sighting, clientGroup);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), clientReplaced) << "pinned after it, seen before";
}

TEST(PinnedProcess, ATracedProcessIsRefusedWhileTraced) {
  Child child;
  ASSERT_TRUE(child.ready());
  auto pinned = PinnedProcess::pin(child.pid(), std::nullopt, clientGroup);
  ASSERT_TRUE(pinned.ok());
  ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(refusalOf(pinned.value().examine()), clientTraced.reason);
  // A tracee is released only while it is stopped.
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, child.pid(), nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(waitpid(child.pid(), nullptr, 0), child.pid());
  ASSERT_EQ(ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(refusalOf(pinned.value().examine()), "");
}

TEST(PinnedProcess, CodeFromAFileThatOthersCanChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: owners of files, and map_files";
  const passwd* user = getpwnam("nobody");
  ASSERT_NE(user, nullptr);
  char pattern[] = "/tmp/veltrane-mappings.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  ASSERT_EQ(chmod(pattern, 0755), 0) << "the child runs as nobody";
  struct Case { const char* name; uid_t owner; mode_t mode; std::string refusal; };
  const Case cases[] = {
      {"root's, writable by root alone", 0, 0755, ""},
      {"an ordinary user's", user->pw_uid, 0755, clientForeignCode.reason},
      {"root's, writable by its group", 0, 0775, clientForeignCode.reason},
      {"root's, writable by anyone", 0, 0757, clientForeignCode.reason},
  };
  int copies = 0;
  for (const auto& c : cases) {
    std::string library = folder + "/library-" + std::to_string(++copies) + ".so";
    {
      std::ifstream from(FOREIGN_CODE_LIBRARY, std::ios::binary);
      std::ofstream to(library, std::ios::binary);
      to << from.rdbuf();
    }
    ASSERT_EQ(chown(library.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(library.c_str(), c.mode), 0);
    Child child;
    ASSERT_TRUE(child.ready()) << c.name;
    auto pinned = PinnedProcess::pin(child.pid(), sightProcess(child.pid()), clientGroup);
    ASSERT_TRUE(pinned.ok()) << c.name;
    EXPECT_EQ(refusalOf(pinned.value().examine()), "") << c.name << ": before loading";
    ASSERT_TRUE(child.load(library)) << c.name;
    EXPECT_EQ(refusalOf(pinned.value().examine()), c.refusal) << c.name;
    unlink(library.c_str());
  }
  rmdir(folder.c_str());
}

// The process's credentials as a secure exec of the application leaves them, and
// only then: the group as effective and saved group, and memory that only root
// may open.
TEST(PinnedProcess, OnlyAProcessWithTheGroupThatNobodyElseCanWriteIsServed) {
  struct Case { const char* name; Credentials credentials; gid_t pinnedAs; std::string refusal; };
  const Case cases[] = {
      {"the group, not dumpable", Credentials::application, clientGroup, ""},
      {"another group than the client group", Credentials::application, clientGroup + 1, clientWithoutGroup.reason},
      {"made dumpable again", Credentials::dumpable, clientGroup, clientWritable.reason},
      {"root's, whose memory is root's anyway", Credentials::root, 0, clientWritable.reason},
  };
  for (const auto& c : cases) {
    Child child(c.credentials);
    ASSERT_TRUE(child.ready()) << c.name;
    auto pinned = PinnedProcess::pin(child.pid(), sightProcess(child.pid()), c.pinnedAs);
    ASSERT_TRUE(pinned.ok()) << c.name;
    EXPECT_EQ(refusalOf(pinned.value().examine()), c.refusal) << c.name;
  }
}

TEST(MapFilesName, IsTheRangeWithoutLeadingZeros) {
  struct Case { const char* range; std::optional<std::string> name; };
  const Case cases[] = {
      {"00400000-0041f000", "400000-41f000"},  // a program that is not position-independent
      {"0041f000-006d2000", "41f000-6d2000"},
      {"00000000-00001000", "0-1000"},
      {"55d0c3a00000-55d0c3a21000", "55d0c3a00000-55d0c3a21000"},
      {"7ffd4d5f1000-7ffd4d5f3000", "7ffd4d5f1000-7ffd4d5f3000"},
      {"ffffffffff600000-ffffffffff601000", "ffffffffff600000-ffffffffff601000"},
      {"00400000", std::nullopt},
      {"-0041f000", std::nullopt},
      {"00400000-", std::nullopt},
      {"0040000g-0041f000", std::nullopt},
      {"../../fd/3-1", std::nullopt},
      {"ffffffffff600000-ffffffffff6010000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mapFilesName(c.range), c.name) << c.range;
}

}  // namespace
}  // namespace veltrane::helper
