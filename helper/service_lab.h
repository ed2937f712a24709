// A private system bus with polkitd and the helper, for the service tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "helper/code_signature.h"
#include "helper/process.h"

namespace veltrane::helper::lab {

// The users of the tests: polkit grants the administrator right to the first,
// refuses it to the second by the action's defaults, and grants it to the third
// only once the lab's "release" file exists.
inline constexpr const char* grantedUser = "nobody";
inline constexpr const char* refusedUser = "daemon";
inline constexpr const char* waitingUser = "bin";

/// Why the lab cannot run on this machine (not root, a program missing), or empty.
std::string unavailableReason();

/// Ends the processes of the command groups that the helper process `creator`
/// left behind (it was stopped while commands ran) and removes the groups.
void removeControlGroupsOf(pid_t creator);

/// A fresh random identifier in UUID form, lower case.
std::string newIdentifier();

/// A started program with pipes to its standard input and output; ended by its
/// process ID and reaped when it goes.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process() { stop(); }

  /// Starts `argv` with exactly `environment`; standard error goes to `log`.
  /// With `pid`, the program gets exactly that process ID or is not started.
  static std::optional<Process> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const std::string& log,
                                      std::optional<pid_t> pid = std::nullopt);

  pid_t pid() const { return pid_; }
  bool write(const std::string& line);
  /// The next line of output, or absent at end of output or after `bound`.
  std::optional<std::string> readLine(std::chrono::milliseconds bound);
  /// Whether a whole line is waiting to be read.
  bool lineReady();
  void closeInput() { input_.reset(); }
  /// Waits up to `bound` for the program to end by itself; its wait status.
  std::optional<int> waitForExit(std::chrono::milliseconds bound);
  /// SIGTERM, then SIGKILL after a grace period; reaps.
  void stop();

 private:
  pid_t pid_ = 0;
  FileDescriptor input_;
  FileDescriptor output_;
  std::string buffered_;
};

struct LabOptions {
  bool signHelper = true;
  /// Leave the helper to be started by the bus through its activation file.
  bool activated = false;
  /// Start the helper with SIGQUIT ignored, as a shell's background job has it.
  bool helperIgnoresQuit = false;
};

/// A client of the helper, running as one user from one signed copy of the test client.
class Client {
 public:
  explicit Client(Process process) : process_(std::move(process)) {}

  /// Sends one order and waits for its answer.
  nlohmann::json call(const nlohmann::json& order);
  /// Sends without waiting; `receive` gets the answer later.
  bool send(const nlohmann::json& order);
  nlohmann::json receive(std::chrono::milliseconds bound = std::chrono::seconds(60));
  bool answerReady() { return process_.lineReady(); }

  nlohmann::json submit(const nlohmann::json& request, int authorizationSize = 32);
  nlohmann::json submitText(const std::string& request, int authorizationSize = 32);
  nlohmann::json poll(const std::string& identifier);
  nlohmann::json cancel(const std::string& identifier);
  /// Polls until the operation has finished; the last answer.
  nlohmann::json waitUntilFinished(const std::string& identifier,
                                   std::chrono::seconds bound = std::chrono::seconds(30));

  /// Disconnects by ending the client's input, and waits for it to leave.
  void disconnect();
  /// Waits for the started process to end by itself and reaps it, freeing its ID;
  /// a process it handed its connection to still answers.
  bool reap() { return process_.waitForExit(std::chrono::seconds(10)).has_value(); }
  pid_t pid() const { return process_.pid(); }

 private:
  Process process_;
};

/// The test bus, polkitd and the helper, in a temporary folder. Nothing of the
/// machine's own configuration changes: polkitd reads its rules and actions
/// through bind mounts inside a mount namespace of its own.
class Lab {
 public:
  explicit Lab(LabOptions options = {});
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  /// Empty when everything is running; otherwise what failed.
  const std::string& failure() const { return failure_; }
  const std::string& folder() const { return folder_; }

  /// A copy of the test client signed with `key` as `identifier` (unsigned with no key).
  std::string clientCopy(const SigningKey* key, const std::string& identifier);
  /// Starts a client as `user` ("root" runs it unchanged) from `executable`.
  std::optional<Client> startClient(const std::string& user, const std::string& executable);
  /// A correctly signed client as `user`.
  std::optional<Client> startClient(const std::string& user);
  /// Starts a client as `user` from `executable` with `arguments`, and `environment`
  /// added to the lab's (replacing variables of the same name); with `pid`, at
  /// exactly that process ID.
  std::optional<Client> startClient(const std::string& user, const std::string& executable,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment,
                                    std::optional<pid_t> pid = std::nullopt);
  /// The correctly signed copy of the client.
  const std::string& signedClient() const { return goodClient_; }
  /// A copy of the client whose size is `size` bytes more (a hole, so no disk is
  /// used) and that ends in the trailer of the correctly signed copy: it claims
  /// the application's identity and the team's key, and its signature is false.
  std::string forgedClient(off_t size);

  const SigningKey& teamKey() const { return teamKey_.value(); }
  const SigningKey& otherKey() const { return otherKey_.value(); }

  /// The helper's process, once it owns its name.
  std::optional<pid_t> helperProcess();
  /// Whether process `pid` exists and has not ended.
  static bool running(pid_t pid);

 private:
  bool startBus();
  bool startPolkit();
  bool startHelper();
  bool waitForName(const std::string& name);
  void stopHelper();
  void fail(const std::string& what);

  LabOptions options_;
  std::string failure_;
  std::string folder_;
  std::string address_;
  std::optional<SigningKey> teamKey_;
  std::optional<SigningKey> otherKey_;
  std::string helperCopy_;
  std::string goodClient_;
  int copies_ = 0;
  Process bus_;
  Process polkit_;
  Process helper_;
};

}  // namespace veltrane::helper::lab
