// Admission without a bus: who is refused, that a refusal lasts, and verdicts that arrive late.
#include "helper/listener.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "helper/identity.h"

#include "helper/testing/wakes.h"

namespace veltrane::helper {
namespace {

using Clock = SignatureVerifier::Clock;
const std::string team = "TEAM";

/// A child of the test that waits to be killed; it runs the test's own executable.
class Sleeper {
 public:
  Sleeper() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

class NoAuthority : public Authority {
 public:
  void authorize(std::function<void(bool)> done) override { done(false); }
};

class FakeConnection : public Connection {
 public:
  FakeConnection(std::string name, pid_t pid, uid_t user) : name_(std::move(name)), pid_(pid), user_(user) {}
  std::string name() const override { return name_; }
  std::optional<ConnectionCredentials> credentials() const override { return ConnectionCredentials{pid_, user_}; }
  std::unique_ptr<Authority> authority() const override { return std::make_unique<NoAuthority>(); }

 private:
  std::string name_;
  pid_t pid_;
  uid_t user_;
};

/// The verifier's verdicts are whatever the test says; `wait` blocks until one has been given.
class Verdicts {
 public:
  SignatureVerifier::Verdict check() {
    ++checks;
    if (good) return CodeIdentity{BuildIdentity::application, team};
    return failed(SignatureError{"The file carries no signature."});
  }
  void wake() { wakes_.wake(); }
  void waitFor(int count) { ASSERT_TRUE(wakes_.waitFor(count)); }
  std::atomic<bool> good{true};
  std::atomic<int> checks{0};

 private:
  Wakes wakes_;
};

struct Fixture {
  Verdicts verdicts;
  SignatureVerifier verifier{[this](int) { return verdicts.check(); }, [this] { verdicts.wake(); }};
  ListenerDelegate delegate{team, verifier};

  // Admits once; waits for the worker when the verdict is not known yet.
  std::shared_ptr<ClientSession> admit(const Connection& connection, int wakes) {
    std::optional<std::shared_ptr<ClientSession>> session;
    delegate.shouldAcceptNewConnection(connection, [&](std::shared_ptr<ClientSession> s) { session = s; });
    if (!session) {
      verdicts.waitFor(wakes);
      verifier.deliver(Clock::now());
    }
    return session.value_or(nullptr);
  }
};

TEST(ListenerDelegate, TheSignedApplicationKeepsOneSessionPerConnection) {
  Sleeper client;
  Fixture f;
  FakeConnection connection(":1.7", client.pid(), 1000);
  f.delegate.connectionAppeared(connection.name(), sightProcess(client.pid()));
  auto first = f.admit(connection, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(f.admit(connection, 1), first);
  EXPECT_EQ(f.verdicts.checks, 1) << "the second call used the known verdict";
  FakeConnection another(":1.8", client.pid(), 1000);
  auto second = f.admit(another, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
}

TEST(ListenerDelegate, RefusesRootAConnectionWhoseProcessWasGoneAndAnUnsignedExecutable) {
  Sleeper client;
  struct Case { const char* name; uid_t user; bool seenGone; bool signedExecutable; };
  const Case cases[] = {
      {"root", 0, false, true},
      {"gone when it appeared", 1000, true, true},
      {"unsigned", 1000, false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.verdicts.good = c.signedExecutable;
    FakeConnection connection(":1.9", client.pid(), c.user);
    f.delegate.connectionAppeared(connection.name(), c.seenGone ? std::nullopt : sightProcess(client.pid()));
    EXPECT_EQ(f.admit(connection, 1), nullptr) << c.name;
  }
}

TEST(ListenerDelegate, ARefusedConnectionStaysRefused) {
  Sleeper client;
  Fixture f;
  f.verdicts.good = false;
  FakeConnection connection(":1.10", client.pid(), 1000);
  EXPECT_EQ(f.admit(connection, 1), nullptr);
  f.verdicts.good = true;
  EXPECT_EQ(f.admit(connection, 1), nullptr);
  EXPECT_EQ(f.verdicts.checks, 1) << "a refused connection is not even checked again";
}

TEST(ListenerDelegate, AConnectionThatLeftWhileItsVerdictWasAwaitedGetsNoSession) {
  Sleeper client;
  Fixture f;
  FakeConnection connection(":1.11", client.pid(), 1000);
  std::optional<std::shared_ptr<ClientSession>> session;
  f.delegate.shouldAcceptNewConnection(connection, [&](std::shared_ptr<ClientSession> s) { session = s; });
  ASSERT_FALSE(session) << "the verdict is not known yet";
  f.delegate.connectionInvalidated(connection.name());
  f.verdicts.waitFor(1);
  f.verifier.deliver(Clock::now());
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, nullptr);
  EXPECT_EQ(f.delegate.invalidateAll(), 0u) << "no session was left behind";
}

}  // namespace
}  // namespace veltrane::helper
