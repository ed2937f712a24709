// Admission of client connections and the session that serves each admitted one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/client_process.h"
#include "helper/client_session.h"
#include "helper/code_signature.h"
#include "helper/signature_verifier.h"

namespace veltrane::helper {

/// What the bus recorded about a connection when it was made.
struct ConnectionCredentials {
  pid_t process = 0;
  uid_t effectiveUser = 0;
};

/// What admission learns of the client connection behind one call.
class Connection {
 public:
  virtual ~Connection() = default;
  /// The connection's name, unique for the life of the bus.
  virtual std::string name() const = 0;
  /// Absent when the connection is already gone.
  virtual std::optional<ConnectionCredentials> credentials() const = 0;
  /// The authority that decides on the administrator right of this connection.
  virtual std::unique_ptr<Authority> authority() const = 0;
};

/// Admits clients and keeps one `ClientSession` per admitted connection, from its
/// first admitted call until it goes away. A connection's process is pinned at
/// its first call and checked, with its executable's signature, at every call;
/// once refused, a connection stays refused. Safe for concurrent use.
class ListenerDelegate {
 public:
  using Admitted = std::function<void(std::shared_ptr<ClientSession> session)>;
  /// How long a call waits for its executable's verdict before it is refused.
  static constexpr std::chrono::seconds verificationDeadline{5};

  /// `team` is the team of the helper's own signature; absent, nobody is served.
  /// `verifier` checks executables against the application's requirement.
  ListenerDelegate(std::optional<std::string> team, SignatureVerifier& verifier);

  /// Calls `admitted` with the session that serves a call on `connection`, or
  /// with null when the call is refused; at once or after the verifier's verdict.
  void shouldAcceptNewConnection(const Connection& connection, Admitted admitted);

  /// The bus announced the connection named `name`; `sighting` is its process
  /// then, absent when that was already gone.
  void connectionAppeared(const std::string& name, const std::optional<ProcessSighting>& sighting);

  /// The connection named `name` went away.
  void connectionInvalidated(const std::string& name);

  /// Every connection went away at once (the helper lost the bus); returns how
  /// many sessions there were.
  std::size_t invalidateAll();

 private:
  struct Client {
    std::optional<ProcessSighting> sighting;
    std::optional<PinnedProcess> process;
    bool refused = false;
    std::shared_ptr<ClientSession> session;
  };

  std::optional<FileDescriptor> examine(const Connection& connection);
  std::shared_ptr<ClientSession> judged(const std::string& name, const SignatureVerifier::Verdict& verdict,
                                        std::unique_ptr<Authority> authority);
  static void refuse(Client& client);

  const std::optional<std::string> team_;
  SignatureVerifier& verifier_;
  std::mutex lock_;  // guards clients_
  std::map<std::string, Client> clients_;
};

}  // namespace veltrane::helper
