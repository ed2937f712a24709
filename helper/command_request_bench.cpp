// How much memory and time decoding takes for requests that are refused or barely accepted.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "helper/command_request.h"

namespace {

// The heap in use and its high mark, counted over every allocation of this program.
std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> highMark{0};

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  std::size_t now = inUse += malloc_usable_size(block);
  for (std::size_t mark = highMark; now > mark && !highMark.compare_exchange_weak(mark, now);) {
  }
  return block;
}
// Not inlined: GCC 12, seeing std::free inlined into a deallocation of memory
// that its own operator new gave, takes the pair for mismatched
// (-Wmismatched-new-delete), not knowing that this operator new is malloc.
[[gnu::noinline]] void operator delete(void* block) noexcept {
  if (block != nullptr) inUse -= malloc_usable_size(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace veltrane::helper {
namespace {

std::string fill(std::string text, const std::string& piece, const std::string& end) {
  while (text.size() + piece.size() + end.size() <= 1100000) text += piece;
  return text + end;
}

const std::string prefix = R"({"identifier":"6f1c2a9e-3b7d-4c55-9a0e-0d2f8e7b1c43","executable":"/bin/true","timeout":1,)";

// Argument: which 1.1 MB document.
void BM_DecodeLargeRequest(benchmark::State& state) {
  std::string text;
  switch (state.range(0)) {
    case 0: text.assign(1100000, '['); state.SetLabel("all ["); break;
    case 1: text = fill("[", "[],", "[]]"); state.SetLabel("empty arrays"); break;
    case 2: text = fill(prefix + R"("x":[)", "0,", "0]}"); state.SetLabel("numbers in an ignored key"); break;
    default: text = fill(prefix + R"("arguments":[)", R"("",)", R"(""]})"); state.SetLabel("empty arguments"); break;
  }
  Bytes bytes(text.begin(), text.end());
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t before = inUse;
    highMark = before;
    auto request = decodeCommandRequest(bytes);
    benchmark::DoNotOptimize(request);
    peak = std::max(peak, highMark - before);
  }
  state.counters["peakHeapBytes"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeLargeRequest)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane::helper
