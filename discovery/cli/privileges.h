// Giving up privileges: the tool may carry the file capability to open raw
// ICMP sockets, and holds it only until it has opened its one.
#pragma once

namespace veltrane {

/// Clears the effective, permitted and inheritable capability sets of the
/// process. False when the system refused, and the process still holds them.
bool dropCapabilities();

}  // namespace veltrane
