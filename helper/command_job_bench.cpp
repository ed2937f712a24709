// How fast a job starts and finishes, and how fast its output is collected.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "helper/command_job.h"
#include "helper/process.h"

#include <sys/wait.h>
#include <unistd.h>

namespace veltrane::helper {
namespace {

// Polls the way a client would, but without copying the output each time.
void waitUntilFinished(const CommandJob& job) {
  while (!job.finished()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Argument 0: in a control group of its own where one can be made; 1: the process group alone.
void BM_TrueFromCreateToFinished(benchmark::State& state) {
  CommandRequest request{"6f1c2a9e-3b7d-4c55-9a0e-0d2f8e7b1c43", "/bin/true", {}, 30};
  auto containment = state.range(0) == 0 ? Containment::controlGroupWherePossible : Containment::processGroupOnly;
  for (auto _ : state) {
    auto job = CommandJob::create(request, containment);
    if (!job) {
      state.SkipWithError("could not start /bin/true");
      return;
    }
    waitUntilFinished(*job.value());
  }
}
BENCHMARK(BM_TrueFromCreateToFinished)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Collect16MiB(benchmark::State& state) {
  CommandRequest request{"6f1c2a9e-3b7d-4c55-9a0e-0d2f8e7b1c43", "/usr/bin/head",
                         {"-c", "16777216", "/dev/zero"}, 30};
  for (auto _ : state) {
    auto job = CommandJob::create(request);
    if (!job) {
      state.SkipWithError("could not start head");
      return;
    }
    waitUntilFinished(*job.value());
    state.PauseTiming();
    if (job.value()->readSnapshot().output.size() != CommandJob::outputLimit) {
      state.SkipWithError("short output");
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * CommandJob::outputLimit);
}
BENCHMARK(BM_Collect16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same program read through a bare pipe into a scratch buffer: the ceiling
// that the pipe and the writer set on this machine, for comparison.
void BM_BarePipeRead16MiB(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(CommandJob::readBufferSize);
  for (auto _ : state) {
    auto pipe = makeOutputPipe();
    if (!pipe) {
      state.SkipWithError("no pipe");
      return;
    }
    auto child = spawnInOwnGroup({"/usr/bin/head", "-c", "16777216", "/dev/zero"}, {}, pipe.value());
    pipe->writeEnd.reset();
    if (!child) {
      state.SkipWithError("could not start head");
      return;
    }
    while (read(pipe->readEnd.get(), buffer.data(), buffer.size()) > 0) {
    }
    waitpid(child.value(), nullptr, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * CommandJob::outputLimit);
}
BENCHMARK(BM_BarePipeRead16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrane::helper
