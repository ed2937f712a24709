// The CPU a round's nudges cost at their limit: 192 addresses planned, sent
// sixteen a pass through sockets of both families, and every answer read.
// The addresses are local to loopback in a private namespace, so every one
// answers (IPv4 by port unreachable, IPv6 by echo reply or port unreachable).
// Needs root.
#include <benchmark/benchmark.h>
#include <net/if.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "discovery/net/lab_namespace.h"
#include "discovery/probe/presence.h"
#include "discovery/probe/probe_platform.h"
#include "discovery/probe/probe_round.h"

namespace veltrane {
namespace {

LocalInterface loopback() {
  lab::ip("link set lo up");
  lab::ip("addr add 10.66.0.1/24 dev lo");
  lab::ip("-6 route add local 2001:db8:66::/64 dev lo");
  LocalInterface link;
  link.id = "lo";
  link.index = if_nametoindex("lo");
  link.ipv4 = {IPv4Network{ipv4Value("10.66.0.1").value(), 0xffffff00}};
  link.ipv6 = {IPv6Network{ipv6Bytes("2001:db8:66::1").value(), ipv6Bytes("ffff:ffff:ffff:ffff::").value()}};
  return link;
}

// One round's worth: sockets opened, the plan sent a pass at a time, answers read.
std::size_t nudgeARound(const LocalInterface& link) {
  NudgePlan plan;
  for (int i = 0; i < 96; ++i) {
    plan.add("10.66.0." + std::to_string(2 + i));
    plan.add("2001:db8:66::" + std::to_string(1000 + i));
  }
  const NudgeSocket ipv4 = ipv4NudgeSocket(link, link.ipv4.front());
  const NudgeSocket ipv6 = ipv6NudgeSocket(link);
  std::vector<uint8_t> buffer(kReceiveBufferSize, 0);
  std::size_t answers = 0;
  uint16_t sequence = 0;
  auto drain = [&] {
    for (const NudgeSocket* socket : {&ipv4, &ipv6}) {
      while (receiveNudgeAnswer(*socket, 0x01020304, buffer)) ++answers;
    }
  };
  for (std::vector<std::string> pass; !(pass = plan.next(kEchoRequestsPerPass)).empty();) {
    for (const std::string& address : pass) {
      sendNudge(address.find(':') != std::string::npos ? ipv6 : ipv4, address, link.index, 0x01020304, sequence++);
    }
    drain();
  }
  drain();
  return answers;
}

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
  using namespace veltrane;
  benchmark::Initialize(&argc, argv);
  const lab::LabRun run = lab::inPrivateNamespace(
      [] {
        const LocalInterface link = loopback();
        for (const char* groups : {"0 2147483647", "1 0"}) {
          std::ofstream("/proc/sys/net/ipv4/ping_group_range") << groups;
          const std::string name = std::string("a round's 192 nudges, IPv6 by ") +
                                   (groups[0] == '0' ? "echo request" : "discard port");
          benchmark::RegisterBenchmark(name.c_str(), [link, groups = std::string(groups)](benchmark::State& state) {
            std::ofstream("/proc/sys/net/ipv4/ping_group_range") << groups;
            std::size_t answers = 0;
            for (auto _ : state) answers = nudgeARound(link);
            state.counters["answers"] = static_cast<double>(answers);
          })->Unit(benchmark::kMillisecond);
        }
        benchmark::RunSpecifiedBenchmarks();
        std::fflush(stdout);
        return std::string();
      },
      std::chrono::seconds(300));
  if (run.outcome == lab::LabRun::Outcome::ran) return 0;
  std::fprintf(stderr, "nudge_bench %s: %s\n", run.outcome == lab::LabRun::Outcome::skipped ? "skipped" : "failed",
               run.text.c_str());
  return run.outcome == lab::LabRun::Outcome::skipped ? 0 : 1;
}
