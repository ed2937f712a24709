// Benchmarks of the vendor registry: loading the shipped copy (time and heap),
// reading it for its VendorInfo alone, and looking up hardware addresses
// (time and allocations).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "discovery/vendors/vendor_database.h"

namespace {

// Heap accounting for this program: every operator new carries its size in a
// 16-byte prefix, so current and peak bytes can be followed.
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> heapBytes{0};
std::atomic<std::size_t> heapPeak{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size + 16);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t now = heapBytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + 16;
}

void release(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - 16;
  heapBytes.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

std::string shippedBytes() {
  std::ifstream in(VELTRANE_SHIPPED_REGISTRY, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_LoadShipped(benchmark::State& state) {
  const std::string bytes = shippedBytes();
  std::size_t peak = 0;
  std::size_t retained = 0;
  for (auto _ : state) {
    const std::size_t base = heapBytes.load();
    heapPeak.store(base);
    auto database = veltrane::VendorDatabase::load(bytes);
    if (!database) state.SkipWithError("the shipped copy did not load");
    peak = heapPeak.load() - base;
    retained = heapBytes.load() - base;
    benchmark::DoNotOptimize(database);
  }
  state.counters["entries"] = static_cast<double>(veltrane::VendorDatabase::load(bytes)->info.count);
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["retained_MB"] = static_cast<double>(retained) / 1e6;
}
BENCHMARK(BM_LoadShipped)->Unit(benchmark::kMillisecond);

// What a scan does at its start: read the file, load it, choose it.
void BM_InstalledShipped(benchmark::State& state) {
  const veltrane::VendorLocations locations{VELTRANE_SHIPPED_REGISTRY, std::nullopt};
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = heapBytes.load();
    heapPeak.store(base);
    auto database = veltrane::VendorDatabase::installed(locations);
    peak = heapPeak.load() - base;
    benchmark::DoNotOptimize(database);
  }
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_InstalledShipped)->Unit(benchmark::kMillisecond);

// What "vendor-info" and "info" do: read the file with the same checks, keep
// no entries.
void BM_InstalledInfoShipped(benchmark::State& state) {
  const veltrane::VendorLocations locations{VELTRANE_SHIPPED_REGISTRY, std::nullopt};
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = heapBytes.load();
    heapPeak.store(base);
    auto info = veltrane::VendorDatabase::installedInfo(locations);
    peak = heapPeak.load() - base;
    benchmark::DoNotOptimize(info);
  }
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_InstalledInfoShipped)->Unit(benchmark::kMillisecond);

void BM_VendorFor(benchmark::State& state) {
  const auto database = veltrane::VendorDatabase::load(shippedBytes());
  const char* const addresses[] = {
      "00:00:0C:12:34:56",  // 24-bit assignment
      "74:1A:E0:9F:00:01",  // 28-bit
      "70:B3:D5:F2:F0:01",  // 36-bit
      "AC:FF:FF:00:00:01",  // unknown: all three probes miss
      "02:00:00:00:00:01",  // locally administered
  };
  std::size_t before = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    before = allocations.load();
    for (const char* address : addresses) found += database->vendorFor(address).size();
    state.counters["allocations"] = static_cast<double>(allocations.load() - before);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(addresses)));
}
BENCHMARK(BM_VendorFor);

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
