// Times one probing round in the lab: how long after its window it ends, the
// CPU of all the process's threads meanwhile and the process's peak resident
// memory. Run by probe_round_bench.sh and probe_round_responder_bench.sh. With
// "browse SECONDS" it browses alone for that long and counts what it found.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "discovery/probe/bonjour.h"
#include "discovery/probe/lab_link.h"
#include "discovery/probe/probe_round.h"
#include "tests/lab/lab_guard.h"

namespace {

// The peak resident memory of this program's own image (VmHWM): getrusage's
// maximum carries over from the images the process ran before exec.
double peakMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = veltrane::lab::guardFailure(); !why.empty()) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 77;
  }
  const veltrane::LocalInterface link = veltrane::scannerLink(veltrane::lab::current());
  if (argc == 3 && std::strcmp(argv[1], "browse") == 0) {
    const double seconds = std::atof(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    veltrane::BonjourDiscovery browser(link);
    browser.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto found = browser.finish();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("browse_s=%.1f elapsed_ms=%.1f records=%zu denied=%d\n", seconds, elapsed * 1000,
                found.advertisements.size(), found.denied ? 1 : 0);
    return 0;
  }
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const veltrane::DiscoveryResult result = veltrane::discover(link, true);
  const double roundCPU = cpuSeconds() - cpuBefore;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("overshoot_ms=%.1f round_cpu_ms=%.1f peak_rss_mb=%.1f records=%zu echo_replies=%zu\n",
              (elapsed - veltrane::kProbingWindow) * 1000, roundCPU * 1000, peakMegabytes(),
              result.advertisements.size(), result.echoReplies.size());
  return 0;
}
