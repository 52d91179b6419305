// Small-block allocate/free throughput of the memory manager against glibc's
// malloc/free on the same pattern: each thread keeps a window of 64 live
// blocks of 8..256 bytes (the same sizes in the same order for both) and
// replaces one per iteration. The rows run in pairs under the same conditions:
// one thread in a process that has not yet started another, four threads, and
// one thread again once the process has had others (glibc's malloc and the
// class locks then use atomic operations, which a process that never had a
// second thread skips). At the end each pair's figures and time ratio are printed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CoreMemoryManager/MemoryManager.h"

namespace {

constexpr int k_nWindow = 64;

uint32_t SizeAt(uint32_t i) { return 8 + (i * 2654435761u >> 24) % 249; }

template <class Alloc, class Release>
void RunPattern(benchmark::State& state, Alloc alloc, Release release) {
  void* window[k_nWindow];
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
  for (int k = 0; k < k_nWindow; ++k) window[k] = alloc(SizeAt(i++));
  for (auto _ : state) {
    int slot = static_cast<int>(i % k_nWindow);
    release(window[slot]);
    window[slot] = alloc(SizeAt(i++));
    benchmark::DoNotOptimize(window[slot]);
    *static_cast<volatile char*>(window[slot]) = 1;
  }
  for (int k = 0; k < k_nWindow; ++k) release(window[k]);
  state.SetItemsProcessed(state.iterations());
}

void BM_MemoryManager(benchmark::State& state) {
  MemoryManager_n::Initialize();
  RunPattern(
      state, [](uint32_t size) { return MemoryManager_n::AllocateAligned(size, 8, 0); },
      [](void* p) { MemoryManager_n::Free(p); });
}

void BM_SystemMalloc(benchmark::State& state) {
  RunPattern(
      state, [](uint32_t size) { return malloc(size); }, [](void* p) { free(p); });
}

}  // namespace

void BM_MemoryManagerAfterThreads(benchmark::State& state) { BM_MemoryManager(state); }
void BM_SystemMallocAfterThreads(benchmark::State& state) { BM_SystemMalloc(state); }

// Registration order is run order: both single-thread rows before any thread starts.
BENCHMARK(BM_MemoryManager)->Threads(1)->UseRealTime();
BENCHMARK(BM_SystemMalloc)->Threads(1)->UseRealTime();
BENCHMARK(BM_MemoryManager)->Threads(4)->UseRealTime();
BENCHMARK(BM_SystemMalloc)->Threads(4)->UseRealTime();
BENCHMARK(BM_MemoryManagerAfterThreads)->Threads(1)->UseRealTime();
BENCHMARK(BM_SystemMallocAfterThreads)->Threads(1)->UseRealTime();

namespace {

// Keeps the real and CPU time per item of every row by (function, threads).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        m_Times[{run.run_name.function_name, static_cast<int>(run.threads)}] = {run.GetAdjustedRealTime(),
                                                                                run.GetAdjustedCPUTime()};
  }
  std::pair<double, double> Times(const std::string& name, int threads) const {
    auto it = m_Times.find({name, threads});
    return it == m_Times.end() ? std::pair<double, double>{0, 0} : it->second;
  }

 private:
  std::map<std::pair<std::string, int>, std::pair<double, double>> m_Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const struct {
    const char* ours;
    const char* theirs;
    int threads;
  } rows[] = {{"BM_MemoryManager", "BM_SystemMalloc", 1},
              {"BM_MemoryManager", "BM_SystemMalloc", 4},
              {"BM_MemoryManagerAfterThreads", "BM_SystemMallocAfterThreads", 1}};
  for (const auto& row : rows) {
    auto ours = reporter.Times(row.ours, row.threads), theirs = reporter.Times(row.theirs, row.threads);
    if (ours.first > 0 && theirs.first > 0 && theirs.second > 0)
      printf("%s/threads:%d against malloc: %.2fx real (%.1f ns against %.1f ns), %.2fx CPU\n", row.ours, row.threads,
             ours.first / theirs.first, ours.first, theirs.first, ours.second / theirs.second);
  }
  return 0;
}
