// Admission without a bus: who is refused and why, that a refusal lasts, the connection's own
// verdict, deadlines and the number of calls that may wait.
#include "helper/listener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "helper/identity.h"
#include "helper/testing/journal.h"
#include "helper/testing/wakes.h"

namespace veltrane::helper {
namespace {

using Clock = SignatureVerifier::Clock;
using namespace std::chrono_literals;
const std::string team = "TEAM";
constexpr gid_t clientGroup = 4242;
constexpr uid_t user = 65534;

/// A child of the test that waits to be killed, with the client group and memory
/// that only root may open, as a secure exec of the application leaves it.
class Sleeper {
 public:
  Sleeper() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (setresgid(clientGroup, clientGroup, clientGroup) != 0 || setresuid(user, user, user) != 0) _exit(1);
      if (write(ready[1], "y", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ack = 0;
    ready_ = read(ready[0], &ack, 1) == 1;
    close(ready[0]);
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
};

class NoAuthority : public Authority {
 public:
  void authorize(std::function<void(bool)> done) override { done(false); }
};

class FakeConnection : public Connection {
 public:
  FakeConnection(std::string name, pid_t pid, uid_t user, std::vector<gid_t> groups = {clientGroup})
      : name_(std::move(name)), credentials_{pid, user, std::move(groups)} {}
  std::string name() const override { return name_; }
  std::optional<ConnectionCredentials> credentials() const override {
    ++asked;
    return credentials_;
  }
  std::unique_ptr<Authority> authority() const override { return std::make_unique<NoAuthority>(); }
  /// How often admission asked the bus for its record of the connection.
  mutable int asked = 0;

 private:
  std::string name_;
  ConnectionCredentials credentials_;
};

/// The verifier's verdicts are whatever the test says; `hold` keeps each check
/// from finishing until `release`, and `waitFor` blocks until verdicts are ready.
class Verdicts {
 public:
  SignatureVerifier::Verdict check() {
    ++checks;
    if (held) released.wait();
    if (good) return CodeIdentity{BuildIdentity::application, team};
    return failed(SignatureError{"The file carries no signature."});
  }
  void wake() { wakes_.wake(); }
  void waitFor(int count) { ASSERT_TRUE(wakes_.waitFor(count)); }
  void hold() { held = true; }
  void release() { release_.set_value(); }
  // Whether `count` checks have begun (a held one stays begun).
  bool begun(int count) {
    for (int i = 0; i < 6000 && checks < count; ++i) std::this_thread::sleep_for(5ms);
    return checks >= count;
  }
  std::atomic<bool> good{true};
  std::atomic<bool> held{false};
  std::atomic<int> checks{0};

 private:
  Wakes wakes_;
  std::promise<void> release_;
  std::shared_future<void> released = release_.get_future().share();
};

struct Fixture {
  explicit Fixture(Result<gid_t, ClientGroupProblem> group = clientGroup, std::size_t cacheCapacity = 256)
      : Fixture([group] { return group; }, ListenerDelegate::groupRecheck, cacheCapacity) {}
  Fixture(ListenerDelegate::GroupLookup group, std::chrono::milliseconds recheck, std::size_t cacheCapacity = 256)
      : verifier([this](int) { return verdicts.check(); }, [this] { verdicts.wake(); }, cacheCapacity),
        delegate(team, verifier, std::move(group), journal, recheck) {}

  // One call; waits for the worker when the verdict is not known yet.
  Admission call(const Connection& connection, int wakes) {
    std::optional<Admission> admission;
    delegate.shouldAcceptNewConnection(connection, "Poll", [&](const Admission& a) { admission = a; });
    if (!admission) {
      verdicts.waitFor(wakes);
      verifier.deliver(Clock::now());
    }
    return admission.value_or(failed(CallRefusal{"no answer"}));
  }
  std::shared_ptr<ClientSession> admit(const Connection& connection, int wakes) {
    auto admission = call(connection, wakes);
    return admission ? admission.value() : nullptr;
  }
  // A call whose verdict does not come while the test looks: answered now, or absent.
  std::optional<Admission> callHeld(const Connection& connection) {
    auto answer = std::make_shared<std::optional<Admission>>();
    delegate.shouldAcceptNewConnection(connection, "Submit", [answer](const Admission& a) { *answer = a; });
    return *answer;
  }

  Verdicts verdicts;
  KeptJournal journal;
  SignatureVerifier verifier;
  ListenerDelegate delegate;
};

std::string refusalOf(const Admission& admission) { return admission ? "" : admission.error().reason; }

TEST(ListenerDelegate, TheSignedApplicationKeepsOneSessionPerConnection) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  Fixture f;
  FakeConnection connection(":1.7", client.pid(), user);
  f.delegate.connectionAppeared(connection.name(), sightProcess(client.pid()));
  auto first = f.admit(connection, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(f.admit(connection, 1), first);
  EXPECT_EQ(f.verdicts.checks, 1) << "the second call used the known verdict";
  FakeConnection another(":1.8", client.pid(), user);
  auto second = f.admit(another, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
}

// Each refusal names its reason in the journal, with the client as far as it is known.
TEST(ListenerDelegate, RefusesWhatIsNotTheApplicationAndSaysWhy) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  struct Case {
    const char* name;
    uid_t user;
    std::vector<gid_t> groups;
    bool seenGone;
    bool signedExecutable;
    std::optional<ClientGroupProblem> groupProblem;
    std::string reason;
  };
  const Case cases[] = {
      {"root", 0, {clientGroup}, false, true, {}, "The client runs as root."},
      {"gone when it appeared", user, {clientGroup}, true, true, {}, clientGone.reason},
      {"unsigned", user, {clientGroup}, false, false, {}, "The file carries no signature."},
      {"connected without the group", user, {user}, false, true, {},
       "The connection was not made by the application: the bus did not record the client group for it."},
      {"a member of the group", user, {user, clientGroup}, false, true,
       ClientGroupProblem{"The group veltrane-client has members (nobody)."},
       "The helper has no client group to know the application by."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.groupProblem ? Result<gid_t, ClientGroupProblem>(failed(*c.groupProblem))
                             : Result<gid_t, ClientGroupProblem>(clientGroup));
    f.verdicts.good = c.signedExecutable;
    FakeConnection connection(":1.9", client.pid(), c.user, c.groups);
    f.delegate.connectionAppeared(connection.name(), c.seenGone ? std::nullopt : sightProcess(client.pid()));
    EXPECT_EQ(refusalOf(f.call(connection, 1)), c.reason);
    auto messages = f.journal.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find("Refused Poll from"), std::string::npos) << messages.back();
    EXPECT_NE(messages.back().find(c.reason), std::string::npos) << messages.back();
    if (c.groupProblem) {
      EXPECT_EQ(messages.front(), c.groupProblem->reason + " The helper serves no client.")
          << "said once, when the helper starts";
    }
  }
}

// The bus's record of a connection does not change while it lasts: the one the
// appearance brought is what the first call judges, and the bus is not asked again.
TEST(ListenerDelegate, TheRecordThatTheAppearanceBroughtServesTheFirstCall) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  Fixture f;
  FakeConnection connection(":1.7", client.pid(), user);
  f.delegate.connectionAppeared(connection.name(), sightProcess(client.pid()),
                                ConnectionCredentials{client.pid(), user, {user}});
  EXPECT_EQ(refusalOf(f.call(connection, 1)),
            "The connection was not made by the application: the bus did not record the client group for it.");
  EXPECT_EQ(connection.asked, 0);
  FakeConnection recorded(":1.8", client.pid(), user);
  f.delegate.connectionAppeared(recorded.name(), sightProcess(client.pid()), recorded.credentials());
  recorded.asked = 0;
  EXPECT_NE(f.admit(recorded, 1), nullptr);
  EXPECT_NE(f.admit(recorded, 1), nullptr);
  EXPECT_EQ(recorded.asked, 0);
  // A connection older than the helper, whose appearance it did not see, is asked about at its first call.
  FakeConnection older(":1.9", client.pid(), user);
  EXPECT_NE(f.admit(older, 1), nullptr);
  EXPECT_NE(f.admit(older, 1), nullptr);
  EXPECT_EQ(older.asked, 1);
}

// The group is looked up through the name service, which may list every user,
// on the thread that serves every client: one look-up serves the first calls
// that follow it until it is old, and a member that root adds is judged then.
TEST(ListenerDelegate, OneLookUpOfTheGroupServesFirstCallsUntilItIsOld) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  std::atomic<int> lookUps{0};
  std::atomic<bool> member{false};
  auto lookUp = [&]() -> Result<gid_t, ClientGroupProblem> {
    ++lookUps;
    if (member) return failed(ClientGroupProblem{"The group veltrane-client has members (nobody)."});
    return clientGroup;
  };
  {
    Fixture f(lookUp, 1h);
    for (const char* name : {":1.10", ":1.11", ":1.12"}) {
      EXPECT_NE(f.admit(FakeConnection(name, client.pid(), user), 1), nullptr) << name;
    }
    EXPECT_EQ(lookUps, 1) << "the look-up when the helper starts serves them all";
  }
  lookUps = 0;
  Fixture f(lookUp, 0ms);
  EXPECT_NE(f.admit(FakeConnection(":1.20", client.pid(), user), 1), nullptr);
  FakeConnection admitted(":1.21", client.pid(), user);
  EXPECT_NE(f.admit(admitted, 1), nullptr);
  EXPECT_EQ(lookUps, 3) << "at the start and at each first call";
  member = true;
  EXPECT_EQ(refusalOf(f.call(FakeConnection(":1.22", client.pid(), user), 1)),
            "The helper has no client group to know the application by.");
  auto messages = f.journal.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "The group veltrane-client has members (nobody). The helper serves no client."),
            messages.end());
  EXPECT_NE(f.admit(admitted, 1), nullptr) << "a connection admitted before keeps its session";
  EXPECT_EQ(lookUps, 4);
}

TEST(ListenerDelegate, ARefusedConnectionStaysRefused) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  Fixture f;
  f.verdicts.good = false;
  FakeConnection connection(":1.10", client.pid(), user);
  EXPECT_EQ(f.admit(connection, 1), nullptr);
  f.verdicts.good = true;
  EXPECT_EQ(f.admit(connection, 1), nullptr);
  EXPECT_EQ(f.verdicts.checks, 1) << "a refused connection is not even checked again";
}

TEST(ListenerDelegate, AConnectionThatLeftWhileItsVerdictWasAwaitedGetsNoSession) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  Fixture f;
  FakeConnection connection(":1.11", client.pid(), user);
  std::optional<Admission> admission;
  f.delegate.shouldAcceptNewConnection(connection, "Poll", [&](const Admission& a) { admission = a; });
  ASSERT_FALSE(admission) << "the verdict is not known yet";
  f.delegate.connectionInvalidated(connection.name());
  f.verdicts.waitFor(1);
  f.verifier.deliver(Clock::now());
  ASSERT_TRUE(admission);
  EXPECT_FALSE(admission->ok());
  EXPECT_EQ(f.delegate.invalidateAll(), 0u) << "no session was left behind";
}

// However many other files push it out of the shared cache, an admitted
// connection's verdict stays its own.
TEST(ListenerDelegate, AConnectionKeepsItsVerdictWhenTheCacheForgetsIt) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  Fixture f(clientGroup, 1);
  FakeConnection connection(":1.12", client.pid(), user);
  auto session = f.admit(connection, 1);
  ASSERT_NE(session, nullptr);
  char pattern[] = "/tmp/veltrane-other-file.XXXXXX";
  FileDescriptor other(mkstemp(pattern));
  unlink(pattern);
  ASSERT_TRUE(other.valid());
  auto identity = identifyFile(other.get());
  ASSERT_TRUE(identity);
  f.verifier.verify(std::move(other), *identity, user + 1, Clock::now() + 1h, [](const auto&) {});
  f.verdicts.waitFor(2);
  f.verifier.deliver(Clock::now());
  EXPECT_EQ(f.admit(connection, 2), session) << "no check, no wait";
  EXPECT_EQ(f.verdicts.checks, 2);
  FakeConnection newcomer(":1.13", client.pid(), user);
  EXPECT_NE(f.admit(newcomer, 3), nullptr);
  EXPECT_EQ(f.verdicts.checks, 3) << "a new connection of the same program needs the cache, which forgot it";
}

TEST(ListenerDelegate, TheDeadlineRefusesOnlyTheCallThatWaited) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  Fixture f;
  f.verdicts.hold();
  FakeConnection connection(":1.14", client.pid(), user);
  std::optional<Admission> first;
  f.delegate.shouldAcceptNewConnection(connection, "Poll", [&](const Admission& a) { first = a; });
  ASSERT_FALSE(first);
  // Begun, so that the call gives up on a check that goes on rather than one never made.
  ASSERT_TRUE(f.verdicts.begun(1));
  f.verifier.deliver(Clock::now() + ListenerDelegate::verificationDeadline + 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(refusalOf(*first), checkTimedOut.message);
  EXPECT_NE(f.journal.messages().back().find(checkTimedOut.message), std::string::npos);

  f.verdicts.release();
  f.verdicts.waitFor(1);
  f.verifier.deliver(Clock::now());
  EXPECT_NE(f.admit(connection, 1), nullptr) << "the connection's next call is served";
  EXPECT_EQ(f.verdicts.checks, 1);
}

// While a verdict is awaited, at most four calls of a connection and 32 of a user
// wait; others are refused at once, and other users' calls still wait their turn.
TEST(ListenerDelegate, OnlySoManyCallsWaitForAVerdict) {
  Sleeper client;
  ASSERT_TRUE(client.ready());
  Fixture f;
  f.verdicts.hold();
  std::vector<FakeConnection> connections;
  for (int i = 0; i < 9; ++i) connections.emplace_back(":1." + std::to_string(100 + i), client.pid(), user);
  for (std::size_t i = 0; i < ListenerDelegate::waitingPerConnection; ++i) {
    EXPECT_FALSE(f.callHeld(connections[0])) << "call " << i << " waits";
  }
  auto fifth = f.callHeld(connections[0]);
  ASSERT_TRUE(fifth) << "refused at once";
  EXPECT_EQ(refusalOf(*fifth), tooManyWaiting.reason);
  EXPECT_TRUE(fifth->error().busy);
  for (std::size_t c = 1; c < 8; ++c) {
    for (std::size_t i = 0; i < ListenerDelegate::waitingPerConnection; ++i) {
      EXPECT_FALSE(f.callHeld(connections[c])) << "connection " << c << ", call " << i;
    }
  }
  auto beyond = f.callHeld(connections[8]);
  ASSERT_TRUE(beyond) << "the user's 33rd waiting call";
  EXPECT_EQ(refusalOf(*beyond), tooManyWaiting.reason);
  FakeConnection otherUser(":1.200", client.pid(), user + 1);
  EXPECT_FALSE(f.callHeld(otherUser)) << "another user's call still waits";

  f.verdicts.release();
  f.verdicts.waitFor(1);
  f.verifier.deliver(Clock::now());
  EXPECT_NE(f.admit(connections[0], 1), nullptr) << "once answered, the calls no longer count";
  EXPECT_NE(f.admit(connections[8], 1), nullptr) << "a connection refused as busy is not refused for good";
}

}  // namespace
}  // namespace veltrane::helper
