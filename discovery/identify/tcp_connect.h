// Non-blocking TCP connection attempts tied to one interface.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/net/interfaces.h"

namespace veltrane {

/// One connection attempt; owns its socket.
class PendingConnection {
 public:
  enum class State { failed, connected, inProgress };

  /// Starts connecting to `ip` (canonical text) on `port` through the interface.
  PendingConnection(const LocalInterface& link, const std::string& ip, uint16_t port);
  ~PendingConnection();
  PendingConnection(PendingConnection&& other) noexcept;
  PendingConnection(const PendingConnection&) = delete;
  PendingConnection& operator=(const PendingConnection&) = delete;
  PendingConnection& operator=(PendingConnection&&) = delete;

  State state() const { return state_; }
  int descriptor() const { return descriptor_; }
  /// After the socket became writable: whether the connection was accepted.
  bool succeeded() const;
  void close();

 private:
  int descriptor_ = -1;
  State state_ = State::failed;
};

}  // namespace veltrane
