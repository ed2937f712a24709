// The tool's two clocks and its blocking sleep.
#pragma once

namespace veltrane {

/// Seconds since boot on a monotonic clock: cadences, windows and time limits.
double systemUptime();

/// Seconds since 1970 (UTC): every time stamp that is stored or printed.
double currentTime();

/// Blocks the calling thread for the interval; nothing for zero or less.
void sleepForTimeInterval(double seconds);

}  // namespace veltrane
