// The helper on a private system bus with a real polkitd: admission, refusals, session limits, departures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "helper/command_request.h"
#include "helper/code_signature.h"
#include "helper/control_group.h"
#include "helper/identity.h"
#include "helper/service_lab.h"
#include "helper/testing/control_groups.h"

namespace veltrane::helper::lab {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

const char* const accessDenied = "org.freedesktop.DBus.Error.AccessDenied";

Json command(const std::string& identifier, const std::string& executable,
             const std::vector<std::string>& arguments = {}, double timeout = 30) {
  return {{"identifier", identifier}, {"executable", executable}, {"arguments", arguments}, {"timeout", timeout}};
}

Json shell(const std::string& identifier, const std::string& script, double timeout = 30) {
  return command(identifier, "/bin/sh", {"-c", script}, timeout);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 10s) {
  auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A refusal answered as a snapshot: finished, with the message, identifier and code.
void expectRefusal(const Json& answer, const std::string& identifier, const std::string& message,
                   std::int64_t code = -1) {
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const Json& snapshot = answer["snapshot"];
  EXPECT_EQ(snapshot["error"], message) << answer.dump();
  EXPECT_EQ(snapshot["identifier"], identifier) << answer.dump();
  EXPECT_EQ(snapshot["exitCode"], code) << answer.dump();
  EXPECT_EQ(snapshot["finished"], true) << answer.dump();
  EXPECT_EQ(snapshot["output"], "") << answer.dump();
}

// An accepted submit: the job's own snapshot, without an error.
void expectAccepted(const Json& answer, const std::string& identifier) {
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["snapshot"]["identifier"], identifier) << answer.dump();
  EXPECT_EQ(answer["snapshot"]["error"], "") << answer.dump();
}

class HelperService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  }

  std::unique_ptr<Lab> startLab(LabOptions options = {}) {
    auto lab = std::make_unique<Lab>(options);
    EXPECT_EQ(lab->failure(), "");
    return lab;
  }

  static Client startClient(Lab& lab, const std::string& user) {
    auto client = lab.startClient(user);
    if (!client) ADD_FAILURE() << "cannot start a client as " << user;
    return std::move(*client);
  }
};

// The first lines of `/proc/<pid>/maps` that map `path`.
std::string mappingsOf(pid_t pid, const std::string& path) {
  std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
  std::string found;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      found += line + "\n";
    }
  }
  return found;
}

TEST_F(HelperService, AdmitsOnlyTheSignedApplicationOfItsTeamAsAnOrdinaryUser) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  enum class Key { team, other, none };
  struct Case {
    const char* name; const char* user; Key key; const char* identifier; Install install; bool pie; bool admitted;
  };
  const Case cases[] = {
      {"the application as an ordinary user", grantedUser, Key::team, "com.orvellum.Veltrane", Install::setGroup,
       true, true},
      {"not position-independent, loaded at a fixed address", grantedUser, Key::team, "com.orvellum.Veltrane",
       Install::setGroup, false, true},
      {"not set-group-ID", grantedUser, Key::team, "com.orvellum.Veltrane", Install::plain, true, false},
      {"the application as root", "root", Key::team, "com.orvellum.Veltrane", Install::setGroup, true, false},
      {"signed by another team", grantedUser, Key::other, "com.orvellum.Veltrane", Install::setGroup, true, false},
      {"another identifier", grantedUser, Key::team, "com.orvellum.Veltrane.Other", Install::setGroup, true, false},
      {"the helper's identifier", grantedUser, Key::team, HelperIdentity::helperIdentifier, Install::setGroup, true,
       false},
      {"unsigned", grantedUser, Key::none, "com.orvellum.Veltrane", Install::setGroup, true, false},
  };
  for (const auto& c : cases) {
    const SigningKey* key = c.key == Key::team ? &lab->teamKey() : c.key == Key::other ? &lab->otherKey() : nullptr;
    std::string program = lab->clientCopy(key, c.identifier, c.install, c.pie);
    auto client = lab->startClient(c.user, program);
    ASSERT_TRUE(client) << c.name;
    std::string identifier = newIdentifier();
    Json answers[] = {client->submit(command(identifier, "/bin/true")), client->poll(identifier),
                      client->cancel(identifier)};
    for (const auto& answer : answers) {
      if (c.admitted) {
        EXPECT_TRUE(answer.value("ok", false)) << c.name << ": " << answer.dump();
      } else {
        EXPECT_EQ(answer.value("error", ""), accessDenied) << c.name << ": " << answer.dump();
      }
    }
    if (c.admitted) {
      EXPECT_EQ(client->waitUntilFinished(identifier)["snapshot"]["exitCode"], 0) << c.name;
    }
    if (!c.pie) {
      // maps pads the fixed address to eight digits: "00400000-...".
      EXPECT_EQ(mappingsOf(client->pid(), program).rfind("00", 0), 0u) << mappingsOf(client->pid(), program);
    }
  }
}

TEST_F(HelperService, AnUnsignedHelperServesNobody) {
  auto lab = startLab({.signHelper = false});
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  std::string identifier = newIdentifier();
  EXPECT_EQ(client.submit(command(identifier, "/bin/true")).value("error", ""), accessDenied);
  EXPECT_EQ(client.poll(identifier).value("error", ""), accessDenied);
  EXPECT_EQ(client.cancel(identifier).value("error", ""), accessDenied);
}

TEST_F(HelperService, RefusedSubmitsAreAnsweredWithFailureSnapshots) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client granted = startClient(*lab, grantedUser);
  Client refused = startClient(*lab, refusedUser);
  std::string id = newIdentifier();
  std::string oversized = command(id, "/bin/true").dump();
  oversized.insert(oversized.size() - 1, 1100001 - oversized.size(), ' ');
  struct Case { const char* name; Client* client; std::string request; int authorization;
                std::string identifier; std::string message; std::int64_t code; };
  const Case cases[] = {
      {"a 31-byte authorization", &granted, command(id, "/bin/true").dump(), 31, id,
       "Administrator authorization expired.", -60007},
      {"polkit refuses the right", &refused, command(id, "/bin/true").dump(), 32, id,
       "Administrator authorization expired.", -60007},
      {"an undecodable request", &granted, R"({"identifier":"x","executable":"/bin/true","timeout":1})", 32, "",
       "Invalid command request.", -1},
      {"a request over 1,100,000 bytes", &granted, oversized, 32, "", "Invalid command request.", -1},
      {"a relative executable", &granted, command(id, "bin/true").dump(), 32, id,
       "Could not start the command: invalidRequest.", -1},
      {"a missing executable", &granted, command(id, "/no/such/program").dump(), 32, id,
       "Could not start the command: spawnFailed(2).", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(c.client->submitText(c.request, c.authorization), c.identifier, c.message, c.code);
  }
  // None of them left an operation behind.
  expectRefusal(granted.poll(id), id, "Unknown operation; it will not be repeated automatically.");
}

TEST_F(HelperService, TheSameIdentifierSubmittedTwiceStartsOneProgram) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  std::string id = newIdentifier();
  std::string count = lab->folder() + "/work/count";
  Json first = client.submit(shell(id, "echo started >> " + count + "; sleep 1"));
  Json second = client.submit(command(id, "/bin/echo", {"another program"}));
  expectAccepted(first, id);
  expectAccepted(second, id);
  EXPECT_EQ(second["snapshot"]["finished"], false);
  Json finished = client.waitUntilFinished(id);
  EXPECT_EQ(finished["snapshot"]["exitCode"], 0);
  EXPECT_EQ(finished["snapshot"]["output"], "");
  EXPECT_EQ(readFile(count), "started\n");
}

TEST_F(HelperService, SixteenFinishedOperationsRetireWhenASeventeenthArrives) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(newIdentifier());
    expectAccepted(client.submit(command(ids.back(), "/bin/echo", {std::to_string(i)})), ids.back());
  }
  for (int i = 0; i < 16; ++i) {
    Json finished = client.waitUntilFinished(ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(finished["snapshot"]["output"], std::to_string(i) + "\n");
  }
  std::string seventeenth = newIdentifier();
  expectAccepted(client.submit(command(seventeenth, "/bin/true")), seventeenth);
  for (const auto& id : {ids.front(), ids.back()}) {
    expectRefusal(client.poll(id), id, "Unknown operation; it will not be repeated automatically.");
    expectRefusal(client.submit(command(id, "/bin/true")), id,
                  "This operation already finished and will not be repeated.");
  }
  EXPECT_EQ(client.waitUntilFinished(seventeenth)["snapshot"]["exitCode"], 0);
}

TEST_F(HelperService, AtMostEightOperationsRunAtOnce) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(newIdentifier());
    expectAccepted(client.submit(command(ids.back(), "/bin/sleep", {"30"})), ids.back());
  }
  std::string ninth = newIdentifier();
  expectRefusal(client.submit(command(ninth, "/bin/true")), ninth, "Too many privileged operations are running.");
  client.cancel(ids.front());
  EXPECT_EQ(client.waitUntilFinished(ids.front())["snapshot"]["exitCode"], 143);
  expectAccepted(client.submit(command(ninth, "/bin/true")), ninth);
  for (const auto& id : ids) client.cancel(id);
  for (const auto& id : ids) EXPECT_EQ(client.waitUntilFinished(id)["snapshot"]["finished"], true);
}

TEST_F(HelperService, CancelAnswersEveryIdentifierAndEndsRunningCommands) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  EXPECT_TRUE(client.cancel(newIdentifier()).value("ok", false));
  EXPECT_TRUE(client.cancel("not even a UUID").value("ok", false));
  std::string id = newIdentifier();
  expectAccepted(client.submit(command(id, "/bin/sleep", {"30"})), id);
  EXPECT_TRUE(client.cancel(id).value("ok", false));
  Json finished = client.waitUntilFinished(id);
  EXPECT_EQ(finished["snapshot"]["exitCode"], 143);
  EXPECT_EQ(finished["snapshot"]["error"], "");
}

TEST_F(HelperService, ADepartingClientsCommandsAreTerminatedThenKilled) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  std::string work = lab->folder() + "/work";
  Client client = startClient(*lab, grantedUser);
  std::string polite = newIdentifier();
  std::string stubborn = newIdentifier();
  expectAccepted(client.submit(shell(polite, "trap 'echo TERM > " + work + "/polite; exit 0' TERM; echo $$ > " +
                                                 work + "/polite.pid; while :; do sleep 0.1; done")),
                 polite);
  expectAccepted(client.submit(shell(stubborn, "trap '' TERM; echo $$ > " + work +
                                                   "/stubborn.pid; while :; do sleep 0.1; done")),
                 stubborn);
  ASSERT_TRUE(eventually([&] {
    return readFile(work + "/polite.pid").find('\n') != std::string::npos &&
           readFile(work + "/stubborn.pid").find('\n') != std::string::npos;
  }));
  pid_t stubbornPid = std::stoi(readFile(work + "/stubborn.pid"));
  ASSERT_TRUE(Lab::running(stubbornPid));

  auto departed = Clock::now();
  client.disconnect();
  EXPECT_TRUE(eventually([&] { return readFile(work + "/polite") == "TERM\n"; }));
  EXPECT_TRUE(Lab::running(stubbornPid)) << "SIGTERM is ignored; only the forced kill may end it";
  EXPECT_TRUE(eventually([&] { return !Lab::running(stubbornPid); }));
  EXPECT_GE(Clock::now() - departed, 1500ms);
}

TEST_F(HelperService, ASubmitWaitingForPolkitDoesNotStallOtherClients) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client waiting = startClient(*lab, waitingUser);
  Client other = startClient(*lab, grantedUser);
  std::string id = newIdentifier();
  ASSERT_TRUE(waiting.send({{"op", "submit"}, {"request", command(id, "/bin/true").dump()}, {"authorization", 32}}));
  std::string otherId = newIdentifier();
  expectRefusal(other.poll(otherId), otherId, "Unknown operation; it will not be repeated automatically.");
  EXPECT_FALSE(waiting.answerReady()) << "polkit has not decided yet";
  std::ofstream(lab->folder() + "/release") << "go\n";
  expectAccepted(waiting.receive(), id);
}

TEST_F(HelperService, SessionsBelongToOneConnection) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client first = startClient(*lab, grantedUser);
  Client second = startClient(*lab, grantedUser);
  std::string id = newIdentifier();
  expectAccepted(first.submit(command(id, "/bin/true")), id);
  EXPECT_EQ(first.waitUntilFinished(id)["snapshot"]["exitCode"], 0);
  expectRefusal(second.poll(id), id, "Unknown operation; it will not be repeated automatically.");
  first.disconnect();
  Client again = startClient(*lab, grantedUser);
  expectRefusal(again.poll(id), id, "Unknown operation; it will not be repeated automatically.");
}

TEST_F(HelperService, TheBusStartsTheHelperOnDemand) {
  auto lab = startLab({.activated = true});
  ASSERT_EQ(lab->failure(), "");
  EXPECT_FALSE(lab->helperProcess().has_value());
  Client client = startClient(*lab, grantedUser);
  std::string id = newIdentifier();
  expectAccepted(client.submit(command(id, "/usr/bin/printf", {"\\377\\377\\377/"})), id);
  Json finished = client.waitUntilFinished(id);
  EXPECT_EQ(finished["snapshot"]["outputLength"], 4);
  EXPECT_TRUE(finished.value("escapedSolidus", false)) << "\"////Lw==\" travels as \\/\\/\\/\\/Lw==";
  EXPECT_TRUE(lab->helperProcess().has_value());
}

TEST_F(HelperService, AFullOutputCrossesTheBus) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  std::string id = newIdentifier();
  expectAccepted(client.submit(command(id, "/usr/bin/head", {"-c", "20000000", "/dev/zero"})), id);
  Json finished = client.waitUntilFinished(id);
  EXPECT_EQ(finished["snapshot"]["outputLength"], 16777216);
  EXPECT_EQ(finished["snapshot"]["error"], "Command output exceeded the 16 MB limit.");
  std::int64_t exitCode = finished["snapshot"].value("exitCode", 0);
  EXPECT_TRUE(exitCode == 143 || exitCode == 137) << exitCode;
}

// The process that connected hands its connection to a child and ends; the
// signed application then starts at the very same process ID (the test gives it
// that ID instead of waiting for the IDs to wrap).
TEST_F(HelperService, ACallOnAConnectionWhoseProcessIdWasTakenOverIsRefused) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client bystander = startClient(*lab, grantedUser);
  struct Case { const char* name; bool calledBefore; };
  const Case cases[] = {{"pinned at its first call", true}, {"seen only when it appeared", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attacker = lab->startClient(grantedUser, lab->signedClient(), {"--hand-off", "/bin/true"}, {});
    ASSERT_TRUE(attacker);
    ASSERT_TRUE(attacker->call({{"op", "hello"}}).value("ok", false));
    // Answered only after the helper has taken in the attacker's appearance.
    ASSERT_TRUE(bystander.poll(newIdentifier()).value("ok", false));
    if (c.calledBefore) {
      std::string id = newIdentifier();
      expectRefusal(attacker->poll(id), id, "Unknown operation; it will not be repeated automatically.");
    }
    pid_t original = attacker->pid();
    ASSERT_TRUE(attacker->call({{"op", "release"}, {"how", "exit"}}).value("ok", false));
    ASSERT_TRUE(attacker->reap());
    auto successor = lab->startClient(grantedUser, lab->signedClient(), {}, {}, original);
    ASSERT_TRUE(successor) << "process ID " << original << " was taken by another process";
    ASSERT_TRUE(successor->call({{"op", "hello"}}).value("ok", false));

    EXPECT_EQ(attacker->submit(command(newIdentifier(), "/bin/true")).value("error", ""), accessDenied);
    EXPECT_EQ(attacker->poll(newIdentifier()).value("error", ""), accessDenied);
    EXPECT_TRUE(successor->poll(newIdentifier()).value("ok", false)) << "its own connection is served";
  }
}

// A process connects, hands the connection to a child and becomes the signed application.
TEST_F(HelperService, AConnectionHandedOnByAProcessThatBecameTheApplicationIsRefused) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client bystander = startClient(*lab, grantedUser);
  auto attacker = lab->startClient(grantedUser, lab->clientCopy(nullptr, "", Install::plain),
                                   {"--hand-off", lab->signedClient()}, {});
  ASSERT_TRUE(attacker);
  ASSERT_TRUE(attacker->call({{"op", "hello"}}).value("ok", false));
  ASSERT_TRUE(bystander.poll(newIdentifier()).value("ok", false));
  ASSERT_TRUE(attacker->call({{"op", "release"}, {"how", "exec"}}).value("ok", false));
  std::string count = lab->folder() + "/work/count";
  EXPECT_EQ(attacker->submit(command(newIdentifier(), "/usr/bin/touch", {count})).value("error", ""), accessDenied);
  EXPECT_EQ(attacker->poll(newIdentifier()).value("error", ""), accessDenied);
  EXPECT_NE(access(count.c_str(), F_OK), 0);
}

// What a process of the same user (or root) can do to a running application: the
// loader ignores a preload, so the call is served as the application's; a tracer,
// a process that made itself dumpable or gave up its group is refused, and stays
// refused.
TEST_F(HelperService, ASignedApplicationIgnoresPreloadsAndIsRefusedOnceItCanBeWritten) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  const passwd* user = getpwnam(grantedUser);
  ASSERT_NE(user, nullptr);
  auto library = [&](const std::string& name, uid_t owner, mode_t mode) {
    std::string path = lab->folder() + "/work/" + name + ".so";
    std::ifstream from(FOREIGN_CODE_LIBRARY, std::ios::binary);
    std::ofstream(path, std::ios::binary) << from.rdbuf();
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  enum class Attack { preload, trace, dumpable, dropGroup };
  struct Case { const char* name; Attack attack; std::string library; bool admitted; };
  const Case cases[] = {
      {"preloaded from the user's own file", Attack::preload, library("users", user->pw_uid, 0755), true},
      {"preloaded from root's file that anyone may write", Attack::preload, library("writable", 0, 0757), true},
      {"preloaded from root's file that only root may write", Attack::preload, library("roots", 0, 0755), true},
      {"traced by root", Attack::trace, "", false},
      {"made dumpable by itself", Attack::dumpable, "", false},
      {"gave up the client group", Attack::dropGroup, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment;
    if (c.attack == Attack::preload) {
      environment.push_back("LD_PRELOAD=" + c.library);
      const char* options = std::getenv("ASAN_OPTIONS");
      environment.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") + ":verify_asan_link_order=0");
    }
    auto client = lab->startClient(grantedUser, lab->signedClient(), {}, environment);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->call({{"op", "hello"}}).value("ok", false));
    std::string id = newIdentifier();
    if (c.attack == Attack::preload) {
      EXPECT_EQ(mappingsOf(client->pid(), c.library), "") << "the loader of a secure exec ignores LD_PRELOAD";
    } else {
      // Served first: what changes afterwards is what counts.
      expectRefusal(client->poll(id), id, "Unknown operation; it will not be repeated automatically.");
    }
    if (c.attack == Attack::trace) {
      ASSERT_EQ(ptrace(PTRACE_SEIZE, client->pid(), nullptr, nullptr), 0) << std::strerror(errno);
    } else if (c.attack == Attack::dumpable) {
      ASSERT_TRUE(client->call({{"op", "dumpable"}}).value("ok", false));
    } else if (c.attack == Attack::dropGroup) {
      ASSERT_TRUE(client->call({{"op", "drop-group"}}).value("ok", false));
    }
    Json answer = client->submit(command(id, "/bin/true"));
    if (c.admitted) {
      expectAccepted(answer, id);
    } else {
      EXPECT_EQ(answer.value("error", ""), accessDenied) << answer.dump();
    }
    if (c.attack == Attack::trace) {
      ASSERT_EQ(ptrace(PTRACE_INTERRUPT, client->pid(), nullptr, nullptr), 0);
      ASSERT_EQ(waitpid(client->pid(), nullptr, 0), client->pid());
      ASSERT_EQ(ptrace(PTRACE_DETACH, client->pid(), nullptr, nullptr), 0);
      EXPECT_EQ(client->poll(id).value("error", ""), accessDenied) << "what a tracer did cannot be undone";
    }
  }
}

// The bus records the process that called connect(). Here that is a user's own
// program, which then becomes the signed application under the same process ID
// before its child says Hello on the connection and speaks on it.
TEST_F(HelperService, AConnectionMadeBeforeItsProcessBecameTheApplicationIsRefused) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client bystander = startClient(*lab, grantedUser);
  auto attacker = lab->startClient(grantedUser, lab->clientCopy(nullptr, "", Install::plain),
                                   {"--exec-before-hello", lab->signedClient()}, {});
  ASSERT_TRUE(attacker);
  ASSERT_TRUE(attacker->call({{"op", "hello"}}).value("ok", false));
  ASSERT_TRUE(bystander.poll(newIdentifier()).value("ok", false));
  char running[PATH_MAX] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(attacker->pid()) + "/exe").c_str(), running, sizeof running - 1), 0);
  ASSERT_EQ(std::string(running), lab->signedClient()) << "the connecting process runs the application";
  std::string count = lab->folder() + "/work/count";
  EXPECT_EQ(attacker->submit(command(newIdentifier(), "/usr/bin/touch", {count})).value("error", ""), accessDenied);
  EXPECT_NE(access(count.c_str(), F_OK), 0);
  EXPECT_NE(lab->helperLog().find("The connection was not made by the application"), std::string::npos)
      << lab->helperLog();
}

// A process starts the application as its traced child, writes into its code
// through /proc/PID/mem and lets it go before it connects: nothing of that shows
// afterwards, but the kernel did not give the group to a traced exec.
TEST_F(HelperService, AnApplicationStartedUnderATracerIsRefused) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  auto attacker = lab->startClient(grantedUser, lab->clientCopy(nullptr, "", Install::plain),
                                   {"--traced-start", lab->signedClient()}, {});
  ASSERT_TRUE(attacker);
  Json hello = attacker->call({{"op", "hello"}});
  ASSERT_TRUE(hello.value("ok", false)) << hello.dump() << " (the tracer writes before the program runs)";
  std::string status = readFile("/proc/" + std::to_string(hello.value("pid", 0)) + "/status");
  EXPECT_NE(status.find("TracerPid:\t0\n"), std::string::npos) << "the tracer has let go";
  std::string count = lab->folder() + "/work/count";
  EXPECT_EQ(attacker->submit(command(newIdentifier(), "/usr/bin/touch", {count})).value("error", ""), accessDenied);
  EXPECT_EQ(attacker->poll(newIdentifier()).value("error", ""), accessDenied);
  EXPECT_NE(access(count.c_str(), F_OK), 0);
}

// The helper's view of the client group, in a mount namespace of its own: a
// group that someone can have without the application serves nobody, and its
// journal says why.
TEST_F(HelperService, AClientGroupThatAUserCanHaveServesNobody) {
  struct Case { const char* name; ClientGroupState state; std::string why; };
  const Case cases[] = {
      {"missing", ClientGroupState::missing, "There is no group veltrane-client."},
      {"with a member", ClientGroupState::withMember,
       std::string("The group veltrane-client has members (") + refusedUser + ")."},
      {"a user's primary group", ClientGroupState::primaryOfUser,
       "The group veltrane-client is the primary group of veltrane-lab."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lab = startLab({.clientGroup = c.state});
    ASSERT_EQ(lab->failure(), "");
    Client client = startClient(*lab, grantedUser);
    std::string id = newIdentifier();
    EXPECT_EQ(client.submit(command(id, "/bin/true")).value("error", ""), accessDenied);
    EXPECT_EQ(client.poll(id).value("error", ""), accessDenied);
    std::string log = lab->helperLog();
    EXPECT_NE(log.find(c.why + " The helper serves no client."), std::string::npos) << log;
    EXPECT_NE(log.find("Refused Submit from user " + std::to_string(getpwnam(grantedUser)->pw_uid) +
                       ", process " + std::to_string(client.pid()) +
                       ": The helper has no client group to know the application by."),
              std::string::npos)
        << log;
  }
}

// One line for each command started (who, and what) and one for each refusal.
TEST_F(HelperService, TheJournalRecordsWhatRanAndWhomTheHelperRefused) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  std::string unsignedCopy = lab->clientCopy(nullptr, "");
  auto stranger = lab->startClient(grantedUser, unsignedCopy);
  ASSERT_TRUE(stranger);
  std::string id = newIdentifier();
  expectAccepted(client.submit(command(id, "/bin/echo", {"hello world", "--x"})), id);
  EXPECT_EQ(stranger->poll(id).value("error", ""), accessDenied);
  expectRefusal(client.submit(command(id, "/bin/true"), 31), id, "Administrator authorization expired.", -60007);
  std::string user = std::to_string(getpwnam(grantedUser)->pw_uid);
  std::string log = lab->helperLog();
  for (const std::string& line : {
           "Running for user " + user + ", process " + std::to_string(client.pid()) + ", client " +
               lab->signedClient() + ": /bin/echo \"hello world\" --x\n",
           "Refused Poll from user " + user + ", process " + std::to_string(stranger->pid()) + ", client " +
               unsignedCopy + ": The file carries no signature.\n",
           "Refused Submit from user " + user + ", process " + std::to_string(client.pid()) + ", client " +
               lab->signedClient() + ": Administrator authorization expired.\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
}

// Whether process `pid` has the file at `path` open.
bool holdsOpen(pid_t pid, const std::string& path) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(fds)) {
    char target[PATH_MAX] = {};
    ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && path == std::string(target, static_cast<std::size_t>(n))) found = true;
  }
  closedir(fds);
  return found;
}

TEST_F(HelperService, ASparseExecutableWithAForgedTrailerIsRefusedWhileOthersAreServed) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  auto helper = lab->helperProcess();
  ASSERT_TRUE(helper);
  Client other = startClient(*lab, grantedUser);
  ASSERT_TRUE(other.poll(newIdentifier()).value("ok", false));
  // Several forgers queue work for a few tenths of a second, so the other
  // client's poll is answered well within it, however loaded the machine.
  struct Case { const char* name; off_t hole; int forgers; bool hashed; };
  const Case cases[] = {
      {"just under the size cap: read and hashed", lab->largestForgedHole(), 3, true},
      {"32 GiB: refused unread", off_t{32} << 30, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    std::vector<Client> forgers;
    for (int i = 0; i < c.forgers; ++i) {
      files.push_back(lab->forgedClient(c.hole));
      auto forger = lab->startClient(grantedUser, files.back(), {}, {});
      ASSERT_TRUE(forger && forger->call({{"op", "hello"}}).value("ok", false));
      forgers.push_back(std::move(*forger));
    }
    // All at once, so that their files wait for the verifier together.
    for (auto& forger : forgers) {
      std::string id = newIdentifier();
      ASSERT_TRUE(forger.send({{"op", "submit"}, {"request", command(id, "/bin/true").dump()}, {"authorization", 32}}));
    }
    // The helper holds every forged file open from the call's arrival to its
    // verdict: all at once only when they wait for a worker, not for the bus thread.
    if (c.hashed) {
      ASSERT_TRUE(eventually([&] {
        return std::all_of(files.begin(), files.end(), [&](const auto& file) { return holdsOpen(*helper, file); });
      }, 10s));
    }
    std::string otherId = newIdentifier();
    expectRefusal(other.poll(otherId), otherId, "Unknown operation; it will not be repeated automatically.");
    if (c.hashed) {
      EXPECT_FALSE(forgers.back().answerReady()) << "the forged files are still being read";
    }
    for (auto& forger : forgers) EXPECT_EQ(forger.receive().value("error", ""), accessDenied);
  }
}

// One user evicts whatever they can from the verdict cache (300 versions of a
// file of their own) and then keeps the verifier busy with forged executables of
// 250 MiB; another user's application is served throughout: its connection keeps
// its verdict, and a new copy's first check takes its turn after at most the one
// forged file being read. (A flood of 40 files of 250 MiB would take no longer
// to get past; 16 just under the size cap keep the verifier busy long enough to
// see it.)
TEST_F(HelperService, NoUserKeepsTheVerifierFromAnotherUsersApplication) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  auto helper = lab->helperProcess();
  ASSERT_TRUE(helper);
  Client genuine = startClient(*lab, grantedUser);
  Json before = genuine.poll(newIdentifier());
  ASSERT_TRUE(before.value("ok", false)) << before.dump();

  // The attacker may touch this copy (their own, set-group-ID), so each of its
  // connections brings the verifier a new version of the file.
  const passwd* attacker = getpwnam(refusedUser);
  ASSERT_NE(attacker, nullptr);
  std::string touched = lab->clientCopy(nullptr, "");
  ASSERT_EQ(chown(touched.c_str(), attacker->pw_uid, lab->clientGroup()), 0);
  ASSERT_EQ(chmod(touched.c_str(), 02755), 0);
  auto toucher = lab->startClient(refusedUser, touched);
  ASSERT_TRUE(toucher);
  Json touches = toucher->call({{"op", "reconnect"}, {"count", 300}});
  ASSERT_TRUE(touches.value("ok", false)) << touches.dump();
  EXPECT_EQ(touches["errors"].value(accessDenied, 0), 300) << touches.dump();
  Json evicted = genuine.poll(newIdentifier());
  EXPECT_TRUE(evicted.value("ok", false)) << evicted.dump();

  std::vector<std::string> files;
  auto forgers = startForgers(*lab, refusedUser, 16, &files);
  ASSERT_EQ(forgers.size(), 16u);
  // Another copy of the application, whose verdict nobody has asked for yet.
  auto newcomer = lab->startClient(grantedUser, lab->clientCopy(&lab->teamKey(), BuildIdentity::application));
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(newcomer->call({{"op", "hello"}}).value("ok", false));
  callAtOnce(forgers);
  ASSERT_TRUE(eventually([&] { return holdsOpen(*helper, files.back()); }, 10s)) << "the flood waits for the verifier";
  Json during = genuine.poll(newIdentifier());
  Json first = newcomer->poll(newIdentifier());
  EXPECT_TRUE(during.value("ok", false)) << during.dump();
  EXPECT_TRUE(first.value("ok", false)) << "a new connection of the application: " << first.dump();
  EXPECT_FALSE(forgers.back().answerReady()) << "served while the flood is still being checked";

  for (auto& forger : forgers) {
    std::string error = forger.receive().value("error", "");
    EXPECT_EQ(error, accessDenied);
  }
  Json after = genuine.poll(newIdentifier());
  EXPECT_TRUE(after.value("ok", false)) << after.dump();
  std::printf("the application's calls: %.1f ms before, %.1f ms after the evictions, %.1f ms during the flood, "
              "%.1f ms for a new connection during it, %.1f ms after\n",
              before.value("seconds", 0.0) * 1000, evicted.value("seconds", 0.0) * 1000,
              during.value("seconds", 0.0) * 1000, first.value("seconds", 0.0) * 1000,
              after.value("seconds", 0.0) * 1000);
}

// Twelve large Submits on a connection whose verdict the verifier has not
// reached yet (the same user's forged files come first): four wait, keeping no
// bytes of their requests, and the others are refused at once. Under the
// address sanitizer sd-bus takes a large message in at a cost that grows with
// the square of its size (each partial read reallocates, and the sanitizer's
// realloc copies), so the calls are 4 MiB there and 24 MiB otherwise;
// helper_service_bench measures the 24 MiB case in a Release build.
TEST_F(HelperService, OnlyFourCallsOfAConnectionWaitForAdmissionAndTheyHoldNoBytes) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t callSize = 4u << 20;
#else
  constexpr std::size_t callSize = 24u << 20;
#endif
  // Freed memory stays in the address sanitizer's quarantine; here it should go back.
  const char* options = std::getenv("ASAN_OPTIONS");
  auto lab = startLab({.helperEnvironment = {std::string("ASAN_OPTIONS=") + (options ? options : "") +
                                             ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
  ASSERT_EQ(lab->failure(), "");
  auto helper = lab->helperProcess();
  ASSERT_TRUE(helper);
  std::vector<std::string> files;
  auto forgers = startForgers(*lab, grantedUser, 20, &files);
  auto flooder = lab->startClient(grantedUser, lab->clientCopy(&lab->teamKey(), BuildIdentity::application));
  ASSERT_TRUE(flooder);
  ASSERT_TRUE(flooder->call({{"op", "hello"}}).value("ok", false));
  callAtOnce(forgers);
  ASSERT_TRUE(eventually([&] { return holdsOpen(*helper, files.back()); }, 10s));
  std::size_t peakBefore = lab->helperPeakMemory();
  Json flood = flooder->call({{"op", "flood"}, {"count", 12}, {"size", callSize}});
  std::size_t peakAfter = lab->helperPeakMemory();
  ASSERT_TRUE(flood.value("ok", false)) << flood.dump();
  const Json& answers = flood["answers"];
  ASSERT_EQ(answers.size(), 12u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    bool waited = answers[i].value("call", -1) < 4;
    if (i < 8) {
      EXPECT_FALSE(waited) << "the refused ones are answered first: " << flood.dump();
      EXPECT_EQ(answers[i].value("error", ""), "org.freedesktop.DBus.Error.LimitsExceeded") << flood.dump();
    } else {
      EXPECT_TRUE(waited) << flood.dump();
      EXPECT_NE(answers[i].value("error", ""), "org.freedesktop.DBus.Error.LimitsExceeded") << flood.dump();
    }
  }
  // Four calls that kept their bytes would take four calls' worth at least; the
  // helper reads one at a time and keeps none.
  EXPECT_LT(peakAfter - peakBefore, 4 * callSize) << peakBefore << " then " << peakAfter;
  std::printf("the helper's peak: %.1f MiB before twelve calls of %zu MiB, %.1f MiB after; they took %.2f s\n",
              peakBefore / 1048576.0, callSize >> 20, peakAfter / 1048576.0, flood.value("seconds", 0.0));
  for (auto& forger : forgers) forger.receive();
  EXPECT_TRUE(Lab::running(*helper));
}

TEST_F(HelperService, AForgedDepartureEndsNothing) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client victim = startClient(*lab, grantedUser);
  Json hello = victim.call({{"op", "hello"}});
  ASSERT_TRUE(hello.value("ok", false));
  std::string id = newIdentifier();
  expectAccepted(victim.submit(command(id, "/bin/sleep", {"30"})), id);

  auto forger = lab->startClient(refusedUser, lab->clientCopy(nullptr, ""));
  ASSERT_TRUE(forger);
  ASSERT_TRUE(forger->call({{"op", "forge"}, {"name", hello["name"]}}).value("ok", false));
  // Answered after the forged signal, which went first on the same connection.
  EXPECT_EQ(forger->poll(newIdentifier()).value("error", ""), accessDenied);

  Json polled = victim.poll(id);
  ASSERT_TRUE(polled.value("ok", false));
  EXPECT_EQ(polled["snapshot"]["error"], "") << polled.dump();
  EXPECT_EQ(polled["snapshot"]["finished"], false) << polled.dump();
  victim.cancel(id);
  EXPECT_EQ(victim.waitUntilFinished(id)["snapshot"]["exitCode"], 143);
}

// The signals that the status file of process `pid` lists under `field` ("SigIgn", "SigBlk").
std::uint64_t signalSet(pid_t pid, const std::string& field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~0ull;
}

TEST_F(HelperService, RepliesStayWithinWhatTheBusCarries) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  auto helper = lab->helperProcess();
  ASSERT_TRUE(helper.has_value());

  // Base64 "////" travels as 8 bytes for every 3 bytes of output.
  std::string id = newIdentifier();
  expectAccepted(client.submit(shell(id, "head -c 16000000 /dev/zero | tr '\\000' '\\377'")), id);
  Json finished = client.waitUntilFinished(id);
  ASSERT_TRUE(finished.value("ok", false)) << finished.dump();
  EXPECT_EQ(finished["snapshot"]["error"], "Command output exceeded the 16 MB limit.");
  EXPECT_EQ(finished["snapshot"]["outputLength"], CommandSnapshot::encodedOutputLimit / 8 * 3);
  EXPECT_LE(finished.value("bytes", SIZE_MAX), CommandSnapshot::encodedLimit);
  std::printf("reply of the all-\"/\" output: %zu bytes\n", finished.value("bytes", std::size_t{0}));

  // A poll of a megabyte-long identifier is answered with its first 36 bytes.
  std::string longIdentifier(1048576, 'a');
  expectRefusal(client.poll(longIdentifier), std::string(36, 'a'),
                "Unknown operation; it will not be repeated automatically.");

  EXPECT_TRUE(Lab::running(*helper));
  EXPECT_EQ(lab->helperProcess(), helper);
  std::string after = newIdentifier();
  expectAccepted(client.submit(command(after, "/bin/true")), after);
  EXPECT_EQ(client.waitUntilFinished(after)["snapshot"]["exitCode"], 0);
}

TEST_F(HelperService, AProcessThatLeftItsSessionCannotHoldItsSlot) {
  auto lab = startLab();
  ASSERT_EQ(lab->failure(), "");
  Client client = startClient(*lab, grantedUser);
  auto helper = lab->helperProcess();
  ASSERT_TRUE(helper.has_value());
  std::vector<std::string> sleepers;
  for (int i = 0; i < 7; ++i) {
    sleepers.push_back(newIdentifier());
    expectAccepted(client.submit(command(sleepers.back(), "/bin/sleep", {"30"})), sleepers.back());
  }
  std::string escaping = newIdentifier();
  auto began = Clock::now();
  expectAccepted(client.submit(shell(escaping, "setsid sleep 15 & echo $!", 1)), escaping);
  std::string ninth = newIdentifier();
  expectRefusal(client.submit(command(ninth, "/bin/true")), ninth, "Too many privileged operations are running.");

  Json finished = client.waitUntilFinished(escaping, 14s);
  EXPECT_EQ(finished["snapshot"]["finished"], true) << finished.dump();
  EXPECT_LT(Clock::now() - began, 14s) << "the job ended with its limit, not with the escaped sleep";
  EXPECT_EQ(finished["snapshot"]["error"], "The command exceeded its time limit.");
  expectAccepted(client.submit(command(ninth, "/bin/true")), ninth);

  pid_t escaped = std::atoi(finished["snapshot"].value("output", "").c_str());
  ASSERT_GT(escaped, 0);
  if (controlGroupsWork()) {
    EXPECT_FALSE(Lab::running(escaped)) << "the command's control group ends it";
  } else if (Lab::running(escaped)) {
    kill(escaped, SIGKILL);
  }
  for (const auto& id : sleepers) client.cancel(id);
  for (const auto& id : sleepers) EXPECT_EQ(client.waitUntilFinished(id)["snapshot"]["finished"], true);
  EXPECT_EQ(client.waitUntilFinished(ninth)["snapshot"]["finished"], true);
  auto parent = controlGroupParent();
  if (parent) {
    std::string prefix = controlGroupPrefix(*helper);
    DIR* folder = opendir(parent->c_str());
    ASSERT_NE(folder, nullptr);
    while (dirent* entry = readdir(folder)) {
      EXPECT_NE(std::string(entry->d_name).rfind(prefix, 0), 0u) << "left behind: " << entry->d_name;
    }
    closedir(folder);
  }
}

TEST_F(HelperService, CommandsStartWithDefaultSignalsWhateverTheHelperInherited) {
  auto lab = startLab({.helperIgnoresQuit = true});
  ASSERT_EQ(lab->failure(), "");
  auto helper = lab->helperProcess();
  ASSERT_TRUE(helper.has_value());
  const std::uint64_t quit = 1ull << (SIGQUIT - 1);
  ASSERT_NE(signalSet(*helper, "SigIgn") & quit, 0u) << "the helper itself ignores SIGQUIT";
  Client client = startClient(*lab, grantedUser);
  std::string id = newIdentifier();
  expectAccepted(client.submit(command(id, "/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"})), id);
  Json finished = client.waitUntilFinished(id);
  std::istringstream lines(finished["snapshot"].value("output", ""));
  std::string label;
  std::uint64_t blocked = ~0ull;
  std::uint64_t ignored = ~0ull;
  lines >> label >> std::hex >> blocked >> label >> ignored;
  EXPECT_EQ(blocked, 0u) << finished.dump();
  // Without a control group the start is glibc's posix_spawn, which leaves its two own signals ignored.
  EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << finished.dump();
}

}  // namespace
}  // namespace veltrane::helper::lab
