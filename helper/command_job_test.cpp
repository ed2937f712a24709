// Command jobs with real programs: output, environment, limits, cancellation and reaping.
#include "helper/command_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/testing/control_groups.h"

namespace veltrane::helper {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const identifier = "6f1c2a9e-3b7d-4c55-9a0e-0d2f8e7b1c43";

CommandRequest request(std::string executable, std::vector<std::string> arguments,
                       double timeout = 30) {
  return {identifier, std::move(executable), std::move(arguments), timeout};
}

std::shared_ptr<CommandJob> start(const CommandRequest& r) {
  auto job = CommandJob::create(r);
  if (!job) ADD_FAILURE() << "could not start: " << job.error().description();
  return job ? job.value() : nullptr;
}

// Polls until the job has finished; bounded so a fault shows as a failure, not a hang.
// Asks without copying the output, which would hold up its collection.
CommandSnapshot waitUntilFinished(const CommandJob& job, std::chrono::seconds bound = 20s) {
  auto deadline = Clock::now() + bound;
  while (!job.finished() && Clock::now() <= deadline) std::this_thread::sleep_for(5ms);
  return job.readSnapshot();
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

const Containment containments[] = {Containment::controlGroupWherePossible, Containment::processGroupOnly};

CommandSnapshot run(const CommandRequest& r, Containment containment = Containment::controlGroupWherePossible) {
  auto created = CommandJob::create(r, containment);
  if (!created) ADD_FAILURE() << "could not start: " << created.error().description();
  auto job = created ? created.value() : nullptr;
  if (!job) return {};
  CommandSnapshot snapshot = waitUntilFinished(*job);
  EXPECT_TRUE(snapshot.finished);
  return snapshot;
}

// Children of this process that are zombies (ended but never reaped).
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return zombies;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid() && state == 'Z') zombies.push_back(pid);
  }
  closedir(proc);
  return zombies;
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(CommandJob, ProgramsSeeAFixedCleanStart) {
  struct Case { const char* name; CommandRequest request; std::string output; };
  const Case cases[] = {
      {"standard output and error interleave in order",
       request("/bin/sh", {"-c", "echo one; echo two >&2; echo three; echo four >&2"}),
       "one\ntwo\nthree\nfour\n"},
      {"standard input is at end of file",
       request("/bin/sh", {"-c", "if read line; then echo got \"$line\"; else echo eof; fi"}), "eof\n"},
      {"the working directory is /", request("/bin/pwd", {}), "/\n"},
      {"the environment is exactly three entries", request("/usr/bin/env", {}),
       "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nHOME=/root\nLANG=en_US.UTF-8\n"},
      {"argument 0 is the executable path", request("/bin/sh", {"-c", "echo \"$0\" \"$1\"", "/bin/sh", "x y"}),
       "/bin/sh x y\n"},
      {"the program leads a process group of its own",
       request("/bin/sh", {"-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader"}), "leader\n"},
  };
  setenv("VELTRANE_NOT_FOR_CHILDREN", "1", 1);
  // The same start whether the program joins a control group first or not.
  for (auto containment : containments) {
    for (const auto& c : cases) {
      CommandSnapshot snapshot = run(c.request, containment);
      EXPECT_EQ(text(snapshot.output), c.output) << c.name;
      EXPECT_EQ(snapshot.exitCode, 0) << c.name;
      EXPECT_EQ(snapshot.error, "") << c.name;
      EXPECT_EQ(snapshot.identifier, identifier) << c.name;
    }
  }
}

TEST(CommandJob, OnlyTheStandardDescriptorsAreInherited) {
  // Descriptors this process leaves open across exec must not reach the program.
  int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  int high = dup2(inheritable, 200);
  ASSERT_EQ(high, 200);
  for (auto containment : containments) {
    CommandSnapshot snapshot = run(request(DESCRIPTOR_PROBE, {}), containment);
    std::istringstream lines(text(snapshot.output));
    std::vector<int> open;
    std::vector<std::string> targets;
    std::string line;
    while (std::getline(lines, line)) {
      auto space = line.find(' ');
      open.push_back(std::stoi(line.substr(0, space)));
      targets.push_back(line.substr(space + 1));
    }
    ASSERT_EQ(open, (std::vector<int>{0, 1, 2})) << text(snapshot.output);
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_EQ(targets[1].rfind("pipe:", 0), 0u);
    EXPECT_EQ(targets[1], targets[2]);  // one pipe for both streams
  }
  close(inheritable);
  close(high);
}

TEST(CommandJob, ReportsTheExitStatusOrTheEndingSignal) {
  struct Case { const char* name; CommandRequest request; std::int32_t exitCode; };
  const Case cases[] = {
      {"exit status 3", request("/bin/sh", {"-c", "exit 3"}), 3},
      {"exit status 255", request("/bin/sh", {"-c", "exit 255"}), 255},
      {"ended by SIGKILL", request("/bin/sh", {"-c", "kill -KILL $$"}), 137},
      {"ended by SIGTERM", request("/bin/sh", {"-c", "kill -TERM $$"}), 143},
  };
  for (const auto& c : cases) {
    CommandSnapshot snapshot = run(c.request);
    EXPECT_EQ(snapshot.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(snapshot.error, "") << c.name;
  }
}

TEST(CommandJob, OutputStopsAtTheLimit) {
  struct Case { const char* name; CommandRequest request; std::uint8_t byte; std::size_t kept; };
  const Case cases[] = {
      {"20 MB whose Base64 has no \"/\"", request("/usr/bin/head", {"-c", "20000000", "/dev/zero"}), 0x00,
       CommandJob::outputLimit},
      // Base64 "////" travels as 8 bytes per 3 bytes of output: the reply's room ends it first.
      {"16 MB whose Base64 is all \"/\"",
       request("/bin/sh", {"-c", "head -c 16000000 /dev/zero | tr '\\000' '\\377'"}), 0xff,
       CommandSnapshot::encodedOutputLimit / 8 * 3},
  };
  for (const auto& c : cases) {
    CommandSnapshot snapshot = run(c.request);
    EXPECT_EQ(snapshot.output.size(), c.kept) << c.name;
    EXPECT_TRUE(std::all_of(snapshot.output.begin(), snapshot.output.end(), [&](auto b) { return b == c.byte; }))
        << c.name;
    EXPECT_EQ(snapshot.error, outputLimitMessage) << c.name;
    EXPECT_TRUE(snapshot.exitCode == 143 || snapshot.exitCode == 137) << c.name << ": " << snapshot.exitCode;
    Bytes encoded = snapshot.encoded();
    EXPECT_FALSE(encoded.empty()) << c.name;
    EXPECT_LE(encoded.size(), CommandSnapshot::encodedLimit) << c.name;
  }
}

TEST(CommandJob, OutputOfExactlyTheLimitIsKept) {
  CommandSnapshot snapshot = run(request("/usr/bin/head", {"-c", "16777216", "/dev/zero"}));
  EXPECT_EQ(snapshot.output.size(), CommandJob::outputLimit);
  EXPECT_EQ(snapshot.error, "");
  EXPECT_EQ(snapshot.exitCode, 0);
}

TEST(CommandJob, SnapshotsDuringCollectionAreConsistentPrefixes) {
  auto job = start(request("/bin/sh", {"-c", "i=0; while [ $i -lt 4000 ]; do echo line$i; i=$((i+1)); done"}));
  ASSERT_TRUE(job);
  std::size_t previous = 0;
  CommandSnapshot snapshot;
  auto deadline = Clock::now() + 20s;
  do {
    snapshot = job->readSnapshot();
    ASSERT_GE(snapshot.output.size(), previous);
    previous = snapshot.output.size();
  } while (!snapshot.finished && Clock::now() < deadline);
  std::string expected;
  for (int i = 0; i < 4000; ++i) expected += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(text(snapshot.output), expected);
}

TEST(CommandJob, TheTimeLimitEndsAProgram) {
  auto began = Clock::now();
  CommandSnapshot snapshot = run(request("/bin/sleep", {"30"}, 1));
  auto elapsed = Clock::now() - began;
  EXPECT_EQ(snapshot.exitCode, 143);
  EXPECT_EQ(snapshot.error, timeLimitMessage);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(CommandJob, TheTimeLimitMessageReplacesTheOutputLimitMessage) {
  // Passes the output limit, ignores the SIGTERM that follows, and outlives its
  // time limit until the forced kill.
  CommandSnapshot snapshot = run(request(
      "/bin/sh", {"-c", "trap '' TERM; head -c 17000000 /dev/zero; sleep 30"}, 1));
  EXPECT_EQ(snapshot.output.size(), CommandJob::outputLimit);
  EXPECT_EQ(snapshot.error, timeLimitMessage);
  EXPECT_EQ(snapshot.exitCode, 137);
}

// Process state letter of `pid` as /proc shows it, or 0 when there is no such process.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

TEST(CommandJob, AGrandchildHoldingThePipeKeepsTheJobRunningUntilTheTimeLimit) {
  auto job = start(request("/bin/sh", {"-c", "sleep 30 & echo $$ $!; exit 0"}, 1));
  ASSERT_TRUE(job);
  // The shell is gone at once; its background child still holds the pipe.
  std::this_thread::sleep_for(400ms);
  CommandSnapshot early = job->readSnapshot();
  EXPECT_FALSE(early.finished);
  EXPECT_EQ(early.exitCode, -1);
  std::istringstream pids(text(early.output));
  pid_t shell = 0;
  pid_t grandchild = 0;
  pids >> shell >> grandchild;
  ASSERT_GT(shell, 0);
  ASSERT_GT(grandchild, 0);
  // Ended but not reaped: its ID, the group's ID that a cancel signals, stays taken.
  EXPECT_EQ(processState(shell), 'Z');

  CommandSnapshot snapshot = waitUntilFinished(*job);
  ASSERT_TRUE(snapshot.finished);
  EXPECT_EQ(snapshot.exitCode, 0);  // the shell's own status
  EXPECT_EQ(snapshot.error, timeLimitMessage);
  EXPECT_EQ(processState(shell), 0);
  auto deadline = Clock::now() + 5s;
  while (running(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild));
}

std::vector<std::string> groupsLeftBehind() {
  std::vector<std::string> left;
  auto parent = controlGroupParent();
  if (!parent) return left;
  DIR* folder = opendir(parent->c_str());
  if (folder == nullptr) return left;
  std::string prefix = controlGroupPrefix(getpid());
  while (dirent* entry = readdir(folder)) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) left.push_back(entry->d_name);
  }
  closedir(folder);
  return left;
}

TEST(CommandJob, AProcessThatLeftTheGroupCannotHoldTheJobPastItsForcedKill) {
  struct Case { const char* name; Containment containment; bool escapedEnds; };
  const Case cases[] = {
      {"in a control group", Containment::controlGroupWherePossible, true},
      {"in the process group alone", Containment::processGroupOnly, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool grouped = c.containment == Containment::controlGroupWherePossible;
    if (grouped && !controlGroupsWork()) {
      std::printf("no control groups here: skipping \"%s\"\n", c.name);
      continue;
    }
    auto began = Clock::now();
    // A new session: neither the SIGTERM nor the SIGKILL to the process group reaches it.
    auto job = CommandJob::create(request("/bin/sh", {"-c", "setsid sleep 30 & echo $!; grep ^0:: /proc/self/cgroup"}, 1),
                                  c.containment);
    ASSERT_TRUE(job.ok());
    CommandSnapshot snapshot = waitUntilFinished(*job.value());
    ASSERT_TRUE(snapshot.finished);
    EXPECT_LT(Clock::now() - began, 15s) << "long before the escaped sleep ends";
    EXPECT_EQ(snapshot.error, timeLimitMessage);
    EXPECT_EQ(snapshot.exitCode, 0);  // the shell's own status
    std::istringstream lines(text(snapshot.output));
    pid_t escaped = 0;
    std::string group;
    lines >> escaped >> group;
    ASSERT_GT(escaped, 0) << text(snapshot.output);
    EXPECT_EQ(group.find(controlGroupPrefix(getpid())) != std::string::npos, grouped) << group;
    EXPECT_EQ(running(escaped), !c.escapedEnds);
    if (running(escaped)) kill(escaped, SIGKILL);
    EXPECT_EQ(groupsLeftBehind(), std::vector<std::string>{});
  }
}

TEST(CommandJob, SignalsStartAtTheirDefaultsAndUnblocked) {
  // As if started from a shell job that ignores SIGQUIT, with SIGUSR1 blocked.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  sigaction(SIGQUIT, &ignore, &previous);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, &blocked, &mask);
  // glibc's posix_spawn leaves its own two signals (32 and 33) ignored; no set can name them.
  struct Case { Containment containment; std::uint64_t ignored; };
  const Case cases[] = {{Containment::controlGroupWherePossible, 0},
                        {Containment::processGroupOnly, (1ull << 31) | (1ull << 32)}};
  for (const auto& c : cases) {
    CommandSnapshot snapshot = run(request("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}), c.containment);
    std::istringstream lines(text(snapshot.output));
    std::string label;
    std::uint64_t blocked = 1;
    std::uint64_t ignored = 1;
    lines >> label >> std::hex >> blocked >> label >> ignored;
    EXPECT_EQ(blocked, 0u) << text(snapshot.output);
    EXPECT_EQ(ignored & ~c.ignored, 0u) << text(snapshot.output);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGQUIT, &previous, nullptr);
}

TEST(CommandJob, CancelTerminatesTheGroupAndKillsItTwoSecondsLater) {
  struct Case { const char* name; CommandRequest request; std::int32_t exitCode; bool forced; };
  const Case cases[] = {
      {"ends on SIGTERM", request("/bin/sleep", {"30"}), 143, false},
      {"ignores SIGTERM", request("/bin/sh", {"-c", "trap '' TERM; echo ready; sleep 30"}), 137, true},
  };
  for (const auto& c : cases) {
    auto job = start(c.request);
    ASSERT_TRUE(job);
    if (c.forced) {  // wait until the trap is in place
      auto deadline = Clock::now() + 5s;
      while (job->readSnapshot().output.empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    }
    auto began = Clock::now();
    job->cancel();
    job->cancel();  // repeated cancels are harmless
    CommandSnapshot snapshot = waitUntilFinished(*job);
    auto elapsed = Clock::now() - began;
    EXPECT_TRUE(snapshot.finished) << c.name;
    EXPECT_EQ(snapshot.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(snapshot.error, "") << c.name;
    if (c.forced) {
      EXPECT_GE(elapsed, 1900ms) << c.name;
    }
  }
}

TEST(CommandJob, CancelOfAFinishedJobDoesNothing) {
  auto job = start(request("/bin/sh", {"-c", "echo done"}));
  ASSERT_TRUE(job);
  CommandSnapshot finished = waitUntilFinished(*job);
  ASSERT_TRUE(finished.finished);
  // A finished job has no program: a signal now would go to process group 0, ours.
  job->cancel();
  job->cancel();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(job->readSnapshot(), finished);
}

TEST(CommandJob, StartFailuresCarryTheSystemErrorNumber) {
  struct Case { const char* name; CommandRequest request; HelperError error; };
  const Case cases[] = {
      {"missing executable", request("/no/such/program", {}), HelperError::spawnFailed(ENOENT)},
      {"not executable", request("/etc/passwd", {}), HelperError::spawnFailed(EACCES)},
      {"a folder", request("/tmp", {}), HelperError::spawnFailed(EACCES)},
      {"invalid request", request("bin/ls", {}), HelperError::invalidRequest()},
  };
  for (auto containment : containments) {
    for (const auto& c : cases) {
      auto job = CommandJob::create(c.request, containment);
      ASSERT_FALSE(job.ok()) << c.name;
      EXPECT_EQ(job.error(), c.error) << c.name << ": " << job.error().description();
    }
  }
}

TEST(CommandJob, NoZombieOrControlGroupIsLeftBehind) {
  std::vector<std::shared_ptr<CommandJob>> jobs;
  for (const char* script : {"exit 0", "exit 1", "kill -TERM $$", "sleep 30 & exit 0", "trap '' TERM; sleep 30",
                             "setsid sleep 30 >/dev/null 2>&1 & exit 0"}) {
    auto job = start(request("/bin/sh", {"-c", script}, 1));
    ASSERT_TRUE(job);
    jobs.push_back(job);
  }
  auto failedStart = CommandJob::create(request("/no/such/program", {}));
  EXPECT_FALSE(failedStart.ok());
  for (const auto& job : jobs) EXPECT_TRUE(waitUntilFinished(*job).finished);
  EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
  EXPECT_EQ(groupsLeftBehind(), std::vector<std::string>{});
}

TEST(CommandJob, ManyJobsAtOnceKeepTheirOwnOutput) {
  std::vector<std::shared_ptr<CommandJob>> jobs;
  for (int i = 0; i < 16; ++i) {
    auto job = start(request("/bin/sh", {"-c", "echo job" + std::to_string(i) + "; exec sleep 0.2"}));
    ASSERT_TRUE(job);
    jobs.push_back(job);
  }
  for (int i = 0; i < 16; ++i) {
    CommandSnapshot snapshot = waitUntilFinished(*jobs[static_cast<std::size_t>(i)]);
    EXPECT_EQ(text(snapshot.output), "job" + std::to_string(i) + "\n");
    EXPECT_EQ(snapshot.exitCode, 0);
  }
}

}  // namespace
}  // namespace veltrane::helper
