// The clocks on Linux: CLOCK_MONOTONIC for uptime, CLOCK_REALTIME for time stamps.
#include "discovery/net/clock.h"

#include <time.h>

#include <cerrno>

namespace veltrane {
namespace {

double secondsOf(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double systemUptime() { return secondsOf(CLOCK_MONOTONIC); }

double currentTime() { return secondsOf(CLOCK_REALTIME); }

void sleepForTimeInterval(double seconds) {
  if (!(seconds > 0)) return;
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = static_cast<long>((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace veltrane
