// The helper's process entry: serve the bus until it goes away.
#pragma once

namespace veltrane::helper {

/// Connects to the system bus, owns the helper's name, serves calls and returns
/// the process's exit status: 1 when it could not start, 0 when the bus went away.
int runHelperService();

}  // namespace veltrane::helper
