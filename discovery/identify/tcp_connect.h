// Non-blocking TCP connection attempts tied to one interface.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/net/interfaces.h"
#include "discovery/probe/probe_platform.h"

namespace veltrane {

/// One connection attempt; owns its socket.
class PendingConnection {
 public:
  enum class State { failed, connected, inProgress };

  /// Starts connecting to `ip` (canonical text) on `port` through the interface.
  PendingConnection(const LocalInterface& link, const std::string& ip, uint16_t port);

  State state() const { return state_; }
  int descriptor() const { return socket_.get(); }
  /// After the socket became writable: whether the connection was accepted.
  bool succeeded() const;

 private:
  Socket socket_;
  State state_ = State::failed;
};

}  // namespace veltrane
