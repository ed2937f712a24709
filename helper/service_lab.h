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

/// Why the lab cannot run on this machine (not root, a program missing, no
/// temporary folder without nosuid for set-group-ID clients), or empty.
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

/// What the client group is like in the helper's view of the system.
enum class ClientGroupState {
  vouching,       // a group of no members that is nobody's primary group
  missing,        // no such group
  withMember,     // with the refused user as a member
  primaryOfUser,  // the primary group of a user of the lab's own
};

/// How a copy of the test client is installed.
enum class Install {
  setGroup,  // root's, set-group-ID to the client group, as README installs the application
  plain,     // as a user's own program would be: not set-group-ID
};

struct LabOptions {
  bool signHelper = true;
  /// Leave the helper to be started by the bus through its activation file.
  bool activated = false;
  /// Start the helper with SIGQUIT ignored, as a shell's background job has it.
  bool helperIgnoresQuit = false;
  ClientGroupState clientGroup = ClientGroupState::vouching;
  /// Added to the helper's environment.
  std::vector<std::string> helperEnvironment = {};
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

  /// A copy of the test client signed with `key` as `identifier` (unsigned with
  /// no key), installed as `install` says; with `positionIndependent` false, of
  /// the client built to load at a fixed address.
  std::string clientCopy(const SigningKey* key, const std::string& identifier, Install install = Install::setGroup,
                         bool positionIndependent = true);
  /// Makes `path` root's, in the client group and set-group-ID, as README installs the application.
  bool installSetGroup(const std::string& path);
  /// The client group's ID (made for the lab; only the helper's view of the
  /// system lists it, in a mount namespace of its own).
  gid_t clientGroup() const { return clientGroup_; }
  /// What the helper wrote on its standard error: the journal's lines, here.
  std::string helperLog() const;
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
  /// Set-group-ID, so that only its signature stands in its way.
  std::string forgedClient(off_t size);

  const SigningKey& teamKey() const { return teamKey_.value(); }
  const SigningKey& otherKey() const { return otherKey_.value(); }

  /// The largest hole that `forgedClient` may have for the verifier still to read it.
  off_t largestForgedHole();

  /// The helper's process, once it owns its name.
  std::optional<pid_t> helperProcess();
  /// The helper's peak memory so far (VmHWM), in bytes; 0 when unknown.
  std::size_t helperPeakMemory();
  /// Whether process `pid` exists and has not ended.
  static bool running(pid_t pid);

 private:
  bool startBus();
  bool startPolkit();
  bool startHelper();
  bool writeClientGroup();
  /// `argv` run with the lab's group and user files in place of the system's.
  std::vector<std::string> withLabGroups(const std::vector<std::string>& argv) const;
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
  gid_t clientGroup_ = 0;
  Process bus_;
  Process polkit_;
  Process helper_;
};

/// `count` forged clients just under the size cap, started as `user` and each
/// connected; their files are listed in `files` when it is given. Each call of
/// theirs costs the verifier the reading and hashing of the whole file.
std::vector<Client> startForgers(Lab& lab, const char* user, int count, std::vector<std::string>* files = nullptr);
/// Each client makes one Poll, all at once, so that their files wait for the verifier together.
void callAtOnce(std::vector<Client>& clients);

}  // namespace veltrane::helper::lab
