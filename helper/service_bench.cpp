// Latency of an admitted submit (polkit included) and of a poll, on the private bus lab.
#include <benchmark/benchmark.h>


#include "helper/service_lab.h"

namespace veltrane::helper::lab {
namespace {

nlohmann::json request(const std::string& identifier) {
  return {{"identifier", identifier}, {"executable", "/bin/true"}, {"arguments", nlohmann::json::array()},
          {"timeout", 30}};
}

// A client the lab's polkit rules grant, or absent after marking the benchmark skipped.
std::optional<Client> grantedClient(benchmark::State& state, Lab& lab) {
  if (std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return std::nullopt;
  }
  auto client = lab.startClient(grantedUser);
  if (!lab.failure().empty() || !client) {
    state.SkipWithError("the lab did not start");
    return std::nullopt;
  }
  return client;
}

// Times as the client measured them around each call.
void BM_AdmittedSubmit(benchmark::State& state) {
  Lab lab;
  auto client = grantedClient(state, lab);
  if (!client) return;
  for (auto _ : state) {
    auto answer = client->submit(request(newIdentifier()));
    if (!answer.value("ok", false) || answer["snapshot"].value("error", "") != "") {
      state.SkipWithError("a submit was refused");
      return;
    }
    state.SetIterationTime(answer.value("seconds", 0.0));
  }
}
// A session refuses work after 4,095 retired operations; stay well below.
BENCHMARK(BM_AdmittedSubmit)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

void BM_Poll(benchmark::State& state) {
  Lab lab;
  auto client = grantedClient(state, lab);
  if (!client) return;
  std::string identifier = newIdentifier();
  client->submit({{"identifier", identifier}, {"executable", "/bin/echo"}, {"arguments", {"polled"}}, {"timeout", 30}});
  client->waitUntilFinished(identifier);
  for (auto _ : state) {
    auto answer = client->poll(identifier);
    if (!answer.value("ok", false)) {
      state.SkipWithError("a poll failed");
      return;
    }
    state.SetIterationTime(answer.value("seconds", 0.0));
  }
}
BENCHMARK(BM_Poll)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A poll that carries the full 16 MiB of output (about 22 MB of Base64).
void BM_PollFullOutput(benchmark::State& state) {
  Lab lab;
  auto client = grantedClient(state, lab);
  if (!client) return;
  std::string identifier = newIdentifier();
  client->submit({{"identifier", identifier}, {"executable", "/usr/bin/head"},
                  {"arguments", {"-c", "16777216", "/dev/zero"}}, {"timeout", 30}});
  client->waitUntilFinished(identifier);
  for (auto _ : state) {
    auto answer = client->poll(identifier);
    if (!answer.value("ok", false) || answer["snapshot"].value("outputLength", 0) != 16777216) {
      state.SkipWithError("a poll failed");
      return;
    }
    state.SetIterationTime(answer.value("seconds", 0.0));
  }
}
BENCHMARK(BM_PollFullOutput)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane::helper::lab
