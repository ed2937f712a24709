// Latency of an admitted submit (polkit included) and of a poll, on the private bus lab.
#include <benchmark/benchmark.h>

#include <random>

#include "helper/service_lab.h"

namespace veltrane::helper::lab {
namespace {

std::string newIdentifier() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += hex[random() % 16];
  }
  return text;
}

nlohmann::json request(const std::string& identifier) {
  return {{"identifier", identifier}, {"executable", "/bin/true"}, {"arguments", nlohmann::json::array()},
          {"timeout", 30}};
}

// Times as the client measured them around each call.
void BM_AdmittedSubmit(benchmark::State& state) {
  if (std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  Lab lab;
  auto client = lab.startClient(grantedUser);
  if (!lab.failure().empty() || !client) {
    state.SkipWithError("the lab did not start");
    return;
  }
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
  if (std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  Lab lab;
  auto client = lab.startClient(grantedUser);
  if (!lab.failure().empty() || !client) {
    state.SkipWithError("the lab did not start");
    return;
  }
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
  if (std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  Lab lab;
  auto client = lab.startClient(grantedUser);
  if (!lab.failure().empty() || !client) {
    state.SkipWithError("the lab did not start");
    return;
  }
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
