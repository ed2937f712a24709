// Client processes: the pin against a process that ended, started another program, is traced, lost the
// client group, is open to its user or runs code from files that others can change or from no file;
// executable mappings as the kernel answers for them and as its maps text lists them; map_files names.
#include "helper/client_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
/// 'l' loads the library at the path that follows, 'x' maps memory that no file
/// backs as executable; each order but 'e' is acknowledged.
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

  bool mapAnonymousCode() {
    char ack = 0;
    return write(orders_.get(), "x\n", 2) == 2 && read(acks_.get(), &ack, 1) == 1 && ack == 'y';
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
      char ack = 'n';
      if (line == "x") {
        ack = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED ? 'y' : 'n';
      } else if (line == "l" || (line[0] == 'l' && dlopen(line.c_str() + 1, RTLD_NOW) != nullptr)) {
        ack = 'y';
      }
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

TEST(PinnedProcess, ExecutableMemoryThatNoFileBacksIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: map_files";
  Child child;
  ASSERT_TRUE(child.ready());
  auto pinned = PinnedProcess::pin(child.pid(), sightProcess(child.pid()), clientGroup);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(refusalOf(pinned.value().examine()), "") << "the vdso alone";
  ASSERT_TRUE(child.mapAnonymousCode());
  EXPECT_EQ(refusalOf(pinned.value().examine()), clientForeignCode.reason);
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

// A library on a FUSE file system whose server calls it root's and writable by
// root alone: whatever a FUSE server says, no code from there counts.
TEST(PinnedProcess, CodeFromAFuseFileSystemIsRefusedWhateverItsOwner) {
#ifndef FUSE_FILE_SERVER
  GTEST_SKIP() << "built without libfuse3";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a FUSE mount, and map_files";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  char pattern[] = "/tmp/veltrane-fuse.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string mountPoint = folder + "/mount";
  ASSERT_EQ(chmod(pattern, 0755), 0);
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t client = fork();
  if (client == 0) {
    // The mount lives in a namespace of the client's own and goes with it and its server.
    close(ready[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    pid_t server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(FUSE_FILE_SERVER, FUSE_FILE_SERVER, FOREIGN_CODE_LIBRARY, mountPoint.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    struct statfs system {};
    for (int i = 0; i < 2000 && (statfs(mountPoint.c_str(), &system) != 0 || system.f_type != FUSE_SUPER_MAGIC); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    if (system.f_type != FUSE_SUPER_MAGIC) _exit(11);
    if (setresgid(clientGroup, clientGroup, clientGroup) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(12);
    char loaded = dlopen((mountPoint + "/served.so").c_str(), RTLD_NOW) != nullptr ? 'y' : 'n';
    if (write(ready[1], &loaded, 1) != 1) _exit(13);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char loaded = 0;
  bool answered = read(ready[0], &loaded, 1) == 1;
  close(ready[0]);
  std::string refusal = "no answer";
  if (answered) {
    auto pinned = PinnedProcess::pin(client, sightProcess(client), clientGroup);
    refusal = pinned ? refusalOf(pinned.value().examine()) : pinned.error().reason;
  }
  kill(client, SIGKILL);
  int status = 0;
  waitpid(client, &status, 0);
  rmdir(mountPoint.c_str());
  rmdir(folder.c_str());
  if (!answered) GTEST_SKIP() << "no FUSE mount here (the client ended with " << WEXITSTATUS(status) << ")";
  ASSERT_EQ(loaded, 'y') << "the client loaded the library from the FUSE mount";
  EXPECT_EQ(refusal, clientFuseCode.reason);
#endif
}

// The kernel's answers, one mapping at a time, are the executable lines of the
// maps text: the one list that admission judges, whichever way it was read.
TEST(ExecutableMappings, TheKernelsAnswersAreTheLinesOfTheMapsText) {
  Child child;
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.load(FOREIGN_CODE_LIBRARY));
  ASSERT_TRUE(child.mapAnonymousCode());
  FileDescriptor process(open(("/proc/" + std::to_string(child.pid())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(process.valid());
  auto asked = queryExecutableMappings(process.get());
  if (!asked) GTEST_SKIP() << "this kernel answers no questions about single mappings (before Linux 6.11)";
  std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  auto listed = executableMappingsIn(text);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*asked, *listed);
  auto named = [&](const std::string& name) {
    return std::count_if(asked->begin(), asked->end(), [&](const ExecutableMapping& m) { return m.name == name; });
  };
  EXPECT_EQ(named("[vdso]"), 1);
  EXPECT_GE(named(FOREIGN_CODE_LIBRARY), 1);
  EXPECT_GE(named(""), 1) << "the anonymous code";
}

TEST(ExecutableMappings, AreReadFromTheMapsText) {
  const auto rootDevice = static_cast<std::uint64_t>(makedev(0xfe, 0));
  struct Case { const char* name; const char* text; std::optional<std::vector<ExecutableMapping>> mappings; };
  const Case cases[] = {
      {"a program that is not position-independent, padded to eight digits",
       "00400000-0041f000 r--p 00000000 fe:00 1234 /usr/bin/python3\n"
       "0041f000-006d2000 r-xp 0001f000 fe:00 1234 /usr/bin/python3\n",
       std::vector<ExecutableMapping>{{0x41f000, 0x6d2000, 0x1f000, {rootDevice, 1234}, "/usr/bin/python3"}}},
      {"high addresses, the vdso, and the gate area left out",
       "7f76cf3ae000-7f76cf3c4000 r-xp 00005000 fe:00 333069 /usr/lib/x86_64-linux-gnu/libz.so.1.2.13\n"
       "7f76d00b3000-7f76d00b5000 r-xp 00000000 00:00 0                          [vdso]\n"
       "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n",
       std::vector<ExecutableMapping>{
           {0x7f76cf3ae000, 0x7f76cf3c4000, 0x5000, {rootDevice, 333069}, "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13"},
           {0x7f76d00b3000, 0x7f76d00b5000, 0, {0, 0}, "[vdso]"}}},
      {"anonymous code, a deleted file with a space in its name, a minor number past ff",
       "7f0000000000-7f0000001000 r-xp 00000000 00:00 0 \n"
       "7f0000002000-7f0000003000 r-xp 00001000 103:1a2 99 /tmp/a b.so (deleted)\n",
       std::vector<ExecutableMapping>{{0x7f0000000000, 0x7f0000001000, 0, {0, 0}, ""},
                                      {0x7f0000002000, 0x7f0000003000, 0x1000,
                                       {static_cast<std::uint64_t>(makedev(0x103, 0x1a2)), 99}, "/tmp/a b.so (deleted)"}}},
      {"nothing executable", "00400000-0041f000 r--p 00000000 fe:00 1234 /usr/bin/python3\n",
       std::vector<ExecutableMapping>{}},
      {"a cut-short line", "00400000-0041f000 r-xp 00000000 fe:00\n", std::nullopt},
      {"a range without its end", "00400000 r-xp 00000000 fe:00 1234 /bin/x\n", std::nullopt},
      {"a device without its minor number", "00400000-0041f000 r-xp 00000000 fe 1234 /bin/x\n", std::nullopt},
      {"an inode that is no number", "00400000-0041f000 r-xp 00000000 fe:00 12a4 /bin/x\n", std::nullopt},
      {"an address past 64 bits", "10000000000000000-10000000000001000 r-xp 00000000 fe:00 1 /bin/x\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(executableMappingsIn(c.text), c.mappings) << c.name;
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
