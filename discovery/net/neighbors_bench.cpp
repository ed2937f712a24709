// neighbors(on:) over 250 static entries, against one run of the net-tools
// `arp -an` over the same table. Runs in a private namespace; needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "discovery/net/command_output.h"
#include "discovery/net/interfaces.h"
#include "discovery/net/lab_namespace.h"
#include "discovery/net/neighbors.h"
#include "discovery/net/neighbors_platform.h"

namespace veltrane {
namespace {

constexpr int kEntriesPerFamily = 125;

std::string lastBytes(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x:%02x", (n >> 8) & 0xff, n & 0xff);
  return text;
}

LocalInterface buildTable() {
  lab::ip("link add en0 type veth peer name en0p");
  lab::ip("addr add 192.168.1.20/24 dev en0");
  lab::ip("addr add 2001:db8:1:2::5/64 dev en0");
  lab::ip("link set en0 up");
  lab::ip("link set en0p up");
  lab::waitUntilRunning({"en0"});
  for (int n = 0; n < kEntriesPerFamily; ++n) {
    lab::ip("neigh add 192.168.1." + std::to_string(21 + n) + " lladdr 02:00:00:00:" + lastBytes(n) +
            " dev en0 nud permanent");
    lab::ip("neigh add 2001:db8:1:2::" + std::to_string(1000 + n) + " lladdr 02:00:00:01:" +
            lastBytes(n) + " dev en0 nud stale");
  }
  for (const LocalInterface& interface : localInterfaces()) {
    if (interface.id != "en0") continue;
    if (neighborTable(interface).size() != 2 * kEntriesPerFamily) {
      throw lab::LabFailure("the table does not read back as 250 neighbours");
    }
    return interface;
  }
  throw lab::LabFailure("en0 is not in the inventory");
}

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
  using namespace veltrane;
  benchmark::Initialize(&argc, argv);
  const lab::LabRun run = lab::inPrivateNamespace(
      [] {
        const LocalInterface en0 = buildTable();
        benchmark::RegisterBenchmark("neighbors(on:)/250 entries", [&](benchmark::State& state) {
          for (auto _ : state) benchmark::DoNotOptimize(neighbors(en0));
        })->Unit(benchmark::kMicrosecond);
        // Every entry held, confirmed or not: what a probe round reads at its start.
        benchmark::RegisterBenchmark("neighborTable(on:)/250 entries", [&](benchmark::State& state) {
          for (auto _ : state) benchmark::DoNotOptimize(neighborTable(en0));
        })->Unit(benchmark::kMicrosecond);
        // The same call split in two: the kernel's dump, and the checks alone.
        benchmark::RegisterBenchmark("neighborTables/250 entries", [&](benchmark::State& state) {
          for (auto _ : state) benchmark::DoNotOptimize(neighborTables(en0));
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("checks/250 entries", [&](benchmark::State& state) {
          const NeighborTables tables = neighborTables(en0);
          for (auto _ : state) benchmark::DoNotOptimize(neighbors(tables, en0));
        })->Unit(benchmark::kMicrosecond);
        // The comparison needs net-tools; without it there is nothing to compare.
        if (::access("/usr/sbin/arp", X_OK) == 0) {
          benchmark::RegisterBenchmark("arp -an -i en0 (child process)", [&](benchmark::State& state) {
            for (auto _ : state) {
              benchmark::DoNotOptimize(commandOutput("/usr/sbin/arp", {"-an", "-i", "en0"}));
            }
          })->Unit(benchmark::kMicrosecond);
        }
        benchmark::RunSpecifiedBenchmarks();
        std::fflush(stdout);
        return std::string();
      },
      std::chrono::seconds(300));
  if (run.outcome == lab::LabRun::Outcome::ran) return 0;
  std::fprintf(stderr, "neighbors_bench %s: %s\n",
               run.outcome == lab::LabRun::Outcome::skipped ? "skipped" : "failed", run.text.c_str());
  return run.outcome == lab::LabRun::Outcome::skipped ? 0 : 1;
}
