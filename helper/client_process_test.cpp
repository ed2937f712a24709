// Client processes: the pin against a process that ended, started another program, is traced or
// runs code from files that others can change.
#include "helper/client_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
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

/// A child of the test that waits for orders: 'e' starts /bin/sleep in its place,
/// 'l' loads the library at the path that follows; each order but 'e' is acknowledged.
class Child {
 public:
  Child() {
    int orders[2];
    int acks[2];
    if (pipe(orders) != 0 || pipe(acks) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(orders[1]);
      close(acks[0]);
      serve(orders[0], acks[1]);
    }
    close(orders[0]);
    close(acks[1]);
    orders_ = FileDescriptor(orders[1]);
    acks_ = FileDescriptor(acks[0]);
  }
  ~Child() { end(); }

  pid_t pid() const { return pid_; }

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
      char ack = line[0] == 'l' && dlopen(line.c_str() + 1, RTLD_NOW) != nullptr ? 'y' : 'n';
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
  ASSERT_GT(child.pid(), 0);
  auto sighting = sightProcess(child.pid());
  ASSERT_TRUE(sighting);

  // What the connection's appearance saw is another process than the one now at
  // its ID: the same as an ID taken over after the original ended.
  ProcessSighting earlier = *sighting;
  earlier.startTime -= 1;
  auto successor = PinnedProcess::pin(child.pid(), earlier);
  ASSERT_FALSE(successor.ok());
  EXPECT_EQ(successor.error(), clientGone);

  auto pinned = PinnedProcess::pin(child.pid(), sighting);
  ASSERT_TRUE(pinned.ok()) << pinned.error().reason;
  EXPECT_EQ(pinned.value().process(), *sighting);
  EXPECT_EQ(refusalOf(pinned.value().examine()), "");
  child.end();
  EXPECT_EQ(refusalOf(pinned.value().examine()), clientGone.reason);
}

TEST(PinnedProcess, AProcessThatStartedAnotherProgramIsReplaced) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  auto sighting = sightProcess(child.pid());
  auto pinned = PinnedProcess::pin(child.pid(), sighting);
  ASSERT_TRUE(sighting && pinned.ok());
  ASSERT_TRUE(child.startAnotherProgram());
  EXPECT_EQ(refusalOf(pinned.value().examine()), clientReplaced.reason) << "pinned before the exec";
  auto late = PinnedProcess::pin(child.pid(), sighting);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), clientReplaced) << "pinned after it, seen before";
}

TEST(PinnedProcess, ATracedProcessIsRefusedWhileTraced) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  auto pinned = PinnedProcess::pin(child.pid(), std::nullopt);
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
    auto pinned = PinnedProcess::pin(child.pid(), sightProcess(child.pid()));
    ASSERT_TRUE(pinned.ok()) << c.name;
    EXPECT_EQ(refusalOf(pinned.value().examine()), "") << c.name << ": before loading";
    ASSERT_TRUE(child.load(library)) << c.name;
    EXPECT_EQ(refusalOf(pinned.value().examine()), c.refusal) << c.name;
    unlink(library.c_str());
  }
  rmdir(folder.c_str());
}

}  // namespace
}  // namespace veltrane::helper
