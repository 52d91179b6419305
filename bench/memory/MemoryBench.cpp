// Small-block allocate/free throughput of the memory manager against glibc's
// malloc/free on the same pattern: each thread keeps a window of 64 live
// blocks of 8..256 bytes (the same sizes in the same order for both) and
// replaces one per iteration. The rows run in pairs under the same conditions:
// one thread in a process that has not yet started another, four threads, and
// one thread again once the process has had others (glibc's malloc and the
// class locks then use atomic operations, which a process that never had a
// second thread skips). At the end each pair's figures and time ratio are printed.
//
// Then the same pattern runs in paired rounds: each round times both allocators
// back to back (the order alternating from round to round) on one and on four
// threads, so that a change of the machine's speed between rows, which on a
// shared machine can exceed the difference measured, weighs on both alike. It
// prints the best times with their ratio and the median of the rounds' ratios.
// Usage: MemoryBench [benchmark flags] [--rounds=N] (30 by default; 0 skips).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreMemoryManager/MemoryManager.h"

namespace {

constexpr int k_nWindow = 64;

uint32_t SizeAt(uint32_t i) { return 8 + (i * 2654435761u >> 24) % 249; }

// The live blocks of one thread: filled at the start, one replaced per step,
// all released at the end.
template <class Alloc, class Release>
class Window {
 public:
  Window(uint32_t thread, Alloc alloc, Release release) : m_Alloc(alloc), m_Release(release), m_nNext(thread * 7919) {
    for (void*& block : m_aBlocks) block = m_Alloc(SizeAt(m_nNext++));
  }
  ~Window() {
    for (void* block : m_aBlocks) m_Release(block);
  }
  void Step() {
    void*& block = m_aBlocks[m_nNext % k_nWindow];
    m_Release(block);
    block = m_Alloc(SizeAt(m_nNext++));
    benchmark::DoNotOptimize(block);
    *static_cast<volatile char*>(block) = 1;
  }

 private:
  Alloc m_Alloc;
  Release m_Release;
  uint32_t m_nNext;
  void* m_aBlocks[k_nWindow];
};

template <class Alloc, class Release>
void RunPattern(benchmark::State& state, Alloc alloc, Release release) {
  {
    Window<Alloc, Release> window(static_cast<uint32_t>(state.thread_index()), alloc, release);
    for (auto _ : state) window.Step();
  }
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

// One round of the pattern on `threads` threads, `iterations` each: the wall
// time per allocate-and-free pair, from the moment all threads start.
template <class Alloc, class Release>
double TimeRound(int threads, uint32_t iterations, Alloc alloc, Release release) {
  std::barrier start(threads + 1), done(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      Window<Alloc, Release> window(static_cast<uint32_t>(t), alloc, release);
      start.arrive_and_wait();
      for (uint32_t n = 0; n < iterations; ++n) window.Step();
      done.arrive_and_wait();
    });
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  done.arrive_and_wait();
  const auto t1 = std::chrono::steady_clock::now();
  for (std::thread& w : workers) w.join();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations;
}

void RunPairedRounds(int rounds) {
  MemoryManager_n::Initialize();
  for (int threads : {1, 4}) {
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < rounds; ++r) {
      auto runOurs = [&] {
        return TimeRound(
            threads, 2000000, [](uint32_t size) { return MemoryManager_n::AllocateAligned(size, 8, 0); },
            [](void* p) { MemoryManager_n::Free(p); });
      };
      auto runTheirs = [&] {
        return TimeRound(
            threads, 2000000, [](uint32_t size) { return malloc(size); }, [](void* p) { free(p); });
      };
      double a, b;
      if (r % 2 == 0) {
        a = runOurs();
        b = runTheirs();
      } else {
        b = runTheirs();
        a = runOurs();
      }
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::sort(ratios.begin(), ratios.end());
    printf("paired rounds, %d thread%s, %d rounds: best %.2f ns against malloc's %.2f ns: %.2fx; median ratio %.2fx\n",
           threads, threads == 1 ? "" : "s", rounds, ours[0], theirs[0], ours[0] / theirs[0],
           ratios[ratios.size() / 2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = atoi(argv[i] + 9);
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      break;
    }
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
  if (rounds > 0) RunPairedRounds(rounds);
  return 0;
}
