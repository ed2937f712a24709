// One client connection's operations: submit, poll, cancel, and their end with the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "helper/command_job.h"
#include "helper/command_request.h"
#include "helper/journal.h"

namespace veltrane::helper {

/// Decides whether the client of one connection currently holds the
/// administrator right. `done` may be called later, on the thread that serves
/// the connection, but exactly once.
class Authority {
 public:
  virtual ~Authority() = default;
  virtual void authorize(std::function<void(bool granted)> done) = 0;
};

inline constexpr const char* invalidRequestMessage = "Invalid command request.";
inline constexpr const char* authorizationExpiredMessage = "Administrator authorization expired.";
inline constexpr const char* alreadyFinishedMessage = "This operation already finished and will not be repeated.";
inline constexpr const char* tooManyMessage = "Too many privileged operations are running.";
inline constexpr const char* couldNotStartMessage = "Could not start the command: ";
inline constexpr const char* unknownOperationMessage = "Unknown operation; it will not be repeated automatically.";

/// The exit code that answers a missing or lapsed administrator right.
inline constexpr std::int32_t authorizationRefusedCode = -60007;

/// A Submit's arguments as the session reads them: the request document, absent
/// when it is longer than `ClientSession::requestSizeLimit` (that is all that
/// counts of it then, so its bytes need not be kept), and the size of the
/// authorization, which keeps the protocol's shape; the authority decides on the
/// connection itself.
struct SubmitArguments {
  std::optional<Bytes> request;
  std::size_t authorizationSize = 0;
};

/// The operations of one client connection. Lock order: the session's lock
/// before a job's; a job's `cancel()` is never called under the session lock.
/// Safe for concurrent use.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  using Reply = std::function<void(const Bytes& snapshot)>;

  static constexpr std::size_t requestSizeLimit = 1100000;
  static constexpr std::size_t retirementThreshold = 15;
  static constexpr std::size_t runningLimit = 7;
  static constexpr std::size_t retiredLimit = 4095;

  /// `client` names the connection's client in the journal, which hears of every
  /// command started and every submit refused.
  ClientSession(std::unique_ptr<Authority> authority, ClientRecord client, Journal& journal);

  void submit(const SubmitArguments& arguments, Reply reply);
  void submit(const Bytes& request, const Bytes& authorization, Reply reply);
  void poll(const std::string& identifier, const Reply& reply);
  void cancel(const std::string& identifier, const std::function<void()>& reply);
  /// The connection went away: its operations are cancelled and no new one starts.
  void invalidate();

 private:
  void withAdministratorRights(std::size_t authorizationSize, std::function<void(bool)> done);
  void startOperation(const CommandRequest& request, const Reply& reply);
  void refused(const std::string& identifier, const std::string& message, const Reply& reply,
               std::int32_t code = -1);

  std::unique_ptr<Authority> authority_;
  const ClientRecord client_;
  Journal& journal_;
  std::mutex lock_;  // guards jobs_, retired_ and invalidated_
  std::map<std::string, std::shared_ptr<CommandJob>> jobs_;
  std::set<std::string> retired_;
  bool invalidated_ = false;
};

}  // namespace veltrane::helper
