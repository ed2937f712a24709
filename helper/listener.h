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
#include <vector>

#include "helper/client_group.h"
#include "helper/client_process.h"
#include "helper/client_session.h"
#include "helper/code_signature.h"
#include "helper/journal.h"
#include "helper/signature_verifier.h"

namespace veltrane::helper {

/// What the bus recorded about a connection when it was made: the kernel's
/// credentials of the process that called connect(), not of whoever speaks now.
struct ConnectionCredentials {
  pid_t process = 0;
  uid_t effectiveUser = 0;
  /// The effective group and the supplementary groups (the bus's UnixGroupIDs).
  std::vector<gid_t> groups;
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

/// Why a call is not served, with its fixed reason text. `busy` when only the
/// number of calls that wait already refused it.
struct CallRefusal {
  std::string reason;
  bool busy = false;
};

inline const CallRefusal tooManyWaiting{"Too many calls of this client wait for its admission.", true};

/// The session that serves a call, or why the call is refused.
using Admission = Result<std::shared_ptr<ClientSession>, CallRefusal>;

/// Admits clients and keeps one `ClientSession` per admitted connection, from its
/// first admitted call until it goes away. The promise: a call is served only
/// when its connection was made by the signed application, set-group-ID to the
/// client group and running as an ordinary user, and that process still runs it
/// with no code in it that others could have put there. A connection's process
/// is pinned at its first call and checked at every call; the verdict on its
/// executable is the connection's own once given, until the file changes. A
/// connection refused for what it is stays refused; a call refused at the
/// verifier's deadline or because too many wait leaves the next call free to try.
/// Every refusal goes to the journal with its reason. Safe for concurrent use.
class ListenerDelegate {
 public:
  using Admitted = std::function<void(const Admission& admission)>;
  /// The client group's ID, or why there is none that can vouch for a client.
  using GroupLookup = std::function<Result<gid_t, ClientGroupProblem>()>;

  /// How long a call waits for its executable's verdict before it is refused.
  static constexpr std::chrono::seconds verificationDeadline{5};
  /// Calls that may wait for a verdict at once, per connection and per user;
  /// beyond them a call is refused at once. A waiting call keeps none of its
  /// arguments' bytes beyond what a session would read (the bus glue's part).
  static constexpr std::size_t waitingPerConnection = 4;
  static constexpr std::size_t waitingPerUser = 32;

  /// How long one look-up of the client group serves the first calls of new
  /// connections. The look-up goes through the name service, which may have to
  /// list every user, on the thread that serves every client; a group that root
  /// changes is judged anew by the first call this much later.
  static constexpr std::chrono::milliseconds groupRecheck{1000};

  /// `team` is the team of the helper's own signature; absent, nobody is served.
  /// `verifier` checks executables against the application's requirement;
  /// `group` finds the client group, at a connection's first call when the last
  /// look-up is `recheck` or more old.
  ListenerDelegate(std::optional<std::string> team, SignatureVerifier& verifier, GroupLookup group,
                   Journal& journal, std::chrono::milliseconds recheck = groupRecheck);

  /// Calls `admitted` with the session that serves a call named `call` ("Submit",
  /// "Poll", "Cancel") on `connection`, or with the refusal; at once or after
  /// the verifier's verdict.
  void shouldAcceptNewConnection(const Connection& connection, const std::string& call, Admitted admitted);

  /// The bus announced the connection named `name`; `sighting` is its process
  /// then, absent when that was already gone; `recorded` the bus's record of the
  /// connection, which does not change while it lasts, so that its first call
  /// need not ask the bus again.
  void connectionAppeared(const std::string& name, const std::optional<ProcessSighting>& sighting,
                          const std::optional<ConnectionCredentials>& recorded = std::nullopt);

  /// The connection named `name` went away.
  void connectionInvalidated(const std::string& name);

  /// Every connection went away at once (the helper lost the bus); returns how
  /// many sessions there were.
  std::size_t invalidateAll();

 private:
  struct Client {
    ClientRecord record;
    std::optional<ProcessSighting> sighting;
    std::optional<ConnectionCredentials> recorded;  // the bus's record, when the appearance brought it
    std::optional<PinnedProcess> process;
    std::optional<std::string> refusal;  // set once the connection is refused for good
    std::optional<FileIdentity> verified;  // the executable as the connection's verdict found it
    std::shared_ptr<ClientSession> session;
    std::size_t waiting = 0;
  };
  /// A call that passed every check but its executable's verdict.
  struct Examined {
    FileDescriptor executable;
    FileIdentity file;
    uid_t user = 0;
    std::shared_ptr<ClientSession> session;  // when the connection's own verdict covers the file
  };

  Result<Examined, CallRefusal> examine(const Connection& connection, ClientRecord& record);
  Admission judged(const std::string& name, uid_t user, const FileIdentity& file,
                   const SignatureVerifier::Verdict& verdict, std::unique_ptr<Authority> authority,
                   ClientRecord& record);
  std::optional<gid_t> clientGroup();
  void lookUpGroup();
  static CallRefusal refuse(Client& client, const std::string& reason);

  const std::optional<std::string> team_;
  SignatureVerifier& verifier_;
  const GroupLookup group_;
  Journal& journal_;
  std::mutex lock_;  // guards everything below
  std::map<std::string, Client> clients_;
  std::map<uid_t, std::size_t> waitingByUser_;
  std::optional<std::string> groupProblem_;  // as last written to the journal
  const std::chrono::milliseconds recheck_;
  std::optional<gid_t> judgedGroup_;  // the last look-up's answer, absent when it found a problem
  SignatureVerifier::Clock::time_point groupLookedUp_;
};

}  // namespace veltrane::helper
