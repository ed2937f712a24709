// Admission of client connections and the session that serves each admitted one.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/client_session.h"
#include "helper/code_signature.h"

namespace veltrane::helper {

/// What admission learns of the client connection behind one call.
class Connection {
 public:
  virtual ~Connection() = default;
  /// The connection's name, unique for the life of the helper.
  virtual std::string name() const = 0;
  /// Absent when the connection is already gone.
  virtual std::optional<uid_t> effectiveUserIdentifier() const = 0;
  /// Whether the client's executable carries a valid signature meeting `requirement`.
  virtual bool satisfies(const CodeRequirement& requirement) const = 0;
  /// The authority that decides on the administrator right of this connection.
  virtual std::unique_ptr<Authority> authority() const = 0;
};

/// Admits clients and keeps one `ClientSession` per admitted connection, from its
/// first admitted call until it goes away. Safe for concurrent use.
class ListenerDelegate {
 public:
  /// `team` is the team of the helper's own signature; absent, nobody is served.
  explicit ListenerDelegate(std::optional<std::string> team);

  /// The session that serves a call on `connection`, or null when it is refused.
  std::shared_ptr<ClientSession> shouldAcceptNewConnection(const Connection& connection);

  /// The connection named `name` went away.
  void connectionInvalidated(const std::string& name);

  /// Every connection went away at once (the helper lost the bus); returns how
  /// many sessions there were.
  std::size_t invalidateAll();

 private:
  const std::optional<std::string> team_;
  std::mutex lock_;  // guards sessions_
  std::map<std::string, std::shared_ptr<ClientSession>> sessions_;
};

}  // namespace veltrane::helper
