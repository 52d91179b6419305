// MD5 throughput of MD5Context_t on a 256 MiB buffer against coreutils' md5sum
// on the same bytes in a file held in the page cache. Both rows report
// bytes_per_second; the last line prints their ratio (ours / md5sum's time).
//
// The multi-lane case cuts the same bytes into messages of 4 KiB to 1 MiB and
// hashes them as one batch with MD5MultiBuffer_c on every path the CPU has,
// against MD5Context_t one message after another and against one md5sum over
// the messages as files; all on one core. The closing lines print the ratios,
// by wall time and by the thread's CPU time (the per-core figure on a busy machine).
//
// The batch sweep then hashes batches of 1 to 33 messages of 64 KiB on each
// multi-lane path, the lanes used from two messages up, against the scalar
// path's digest of the same messages (two at a time, their steps interleaved),
// and prints per batch size both rates (by the thread's CPU time) and their
// ratio, the least batch from which the lanes are faster at every larger size,
// and the least batch the code uses (MD5MultiBuffer_c::GetMinBatch).
// Last, batches of 2 to 32 messages of mixed sizes (64 KiB to 4 MiB, as the download
// benchmark's files) on each multi-lane path against the scalar path on the same
// batch: lanes that end early leave the kernel narrower, so these rates are lower.
// --benchmark_filter=^$ runs the sweep and the mixed batches alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/MD5MultiBuffer.h"

extern char** environ;

namespace {
constexpr size_t k_Size = size_t{256} << 20;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(k_Size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < bytes.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(&bytes[i], &x, 8);
    }
    return bytes;
  }();
  return data;
}

// The bytes in a file, read once so that they sit in the page cache.
const std::string& DataFile() {
  static const std::string name = [] {
    std::string path = (std::filesystem::temp_directory_path() / ("md5bench-" + std::to_string(getpid()))).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Data().data()), static_cast<std::streamsize>(k_Size));
    out.close();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    return path;
  }();
  return name;
}

bool RunMd5sum(const std::string& path) {
  const char* argv[] = {"md5sum", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "md5sum", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double g_OursSeconds = 0, g_Md5sumSeconds = 0;

// Message sizes from 4 KiB to 1 MiB, log-uniform, covering the buffer.
const std::vector<MD5Message_t>& Messages() {
  static const std::vector<MD5Message_t> messages = [] {
    std::vector<MD5Message_t> out;
    uint64_t x = 0x2545F4914F6CDD1Dull;
    size_t at = 0;
    while (at < k_Size) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const double f = double(x % 1000000) / 1000000.0;  // 2^12 .. 2^20
      size_t size = size_t(4096.0 * std::pow(256.0, f));
      size = std::min(size, k_Size - at);
      out.push_back({Data().data() + at, size});
      at += size;
    }
    return out;
  }();
  return messages;
}

// The messages as files in one folder, read once into the page cache.
const std::vector<std::string>& MessageFiles() {
  static const std::vector<std::string> names = [] {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("md5bench-lanes-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> out;
    for (size_t i = 0; i < Messages().size(); ++i) {
      out.push_back((folder / ("m" + std::to_string(i))).string());
      std::ofstream file(out.back(), std::ios::binary);
      file.write(static_cast<const char*>(Messages()[i].m_pData), std::streamsize(Messages()[i].m_nSize));
    }
    return out;
  }();
  return names;
}

// One md5sum over all message files (no shell: the names go in the argument vector).
bool RunMd5sumFiles() {
  std::vector<const char*> argv{"md5sum"};
  for (const std::string& name : MessageFiles()) argv.push_back(name.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "md5sum", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double g_aLaneSeconds[3] = {0, 0, 0};
double g_ScalarMessagesSeconds = 0, g_Md5sumFilesSeconds = 0;
// The same on the calling thread's CPU clock: on a busy machine the per-core
// ratio, free of the time the thread waited for a core.
double g_aLaneCpuSeconds[3] = {0, 0, 0};
double g_ScalarMessagesCpuSeconds = 0;

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Keep(double& best, double s) {
  if (best == 0 || s < best) best = s;
}

void BM_MultiLane(benchmark::State& state) {
  const MD5Path_e path = MD5Path_e(state.range(0));
  if (!MD5MultiBuffer_c::IsAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  state.SetLabel(MD5MultiBuffer_c::GetPathName(path));
  const std::vector<MD5Message_t>& messages = Messages();
  std::vector<MD5Digest_t> digests(messages.size());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    MD5MultiBuffer_c::DigestOn(path, messages.data(), messages.size(), digests.data());
    benchmark::DoNotOptimize(digests.data());
    Keep(g_aLaneCpuSeconds[path], ThreadCpuSeconds() - cpu);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    Keep(g_aLaneSeconds[path], s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_Size));
}

void BM_ScalarMessages(benchmark::State& state) {
  const std::vector<MD5Message_t>& messages = Messages();
  std::vector<MD5Digest_t> digests(messages.size());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    for (size_t i = 0; i < messages.size(); ++i)
      MD5Context_t(messages[i].m_pData, messages[i].m_nSize).GetDigest(digests[i]);
    benchmark::DoNotOptimize(digests.data());
    Keep(g_ScalarMessagesCpuSeconds, ThreadCpuSeconds() - cpu);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    Keep(g_ScalarMessagesSeconds, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_Size));
}

void BM_Md5sumFiles(benchmark::State& state) {
  MessageFiles();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunMd5sumFiles()) {
      state.SkipWithError("md5sum failed");
      break;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    Keep(g_Md5sumFilesSeconds, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_Size));
}

void BM_MD5Context(benchmark::State& state) {
  const std::vector<uint8_t>& data = Data();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MD5Context_t context;
    context.Update(data.data(), data.size());
    MD5Digest_t digest;
    context.GetDigest(digest);
    benchmark::DoNotOptimize(digest);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    if (g_OursSeconds == 0 || s < g_OursSeconds) g_OursSeconds = s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_Size));
}

void BM_Md5sum(benchmark::State& state) {
  const std::string& path = DataFile();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunMd5sum(path)) {
      state.SkipWithError("md5sum failed");
      break;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    if (g_Md5sumSeconds == 0 || s < g_Md5sumSeconds) g_Md5sumSeconds = s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_Size));
}

BENCHMARK(BM_MD5Context)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Md5sum)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_MultiLane)
    ->Arg(e_MD5PathAVX2)
    ->Arg(e_MD5PathAVX512)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_ScalarMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Md5sumFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
// The least batch from which the lanes beat scalar at every larger size of the sweep.
void BatchSweep() {
  constexpr size_t k_nMessage = 64 << 10;
  constexpr uint32_t k_nMaxBatch = 33;
  constexpr size_t k_nBytesPerPoint = size_t{16} << 20;
  std::vector<MD5Message_t> messages;
  for (uint32_t i = 0; i < k_nMaxBatch; ++i) messages.push_back({Data().data() + i * k_nMessage, k_nMessage});
  std::vector<MD5Digest_t> digests(k_nMaxBatch), reference(k_nMaxBatch);
  auto rate = [&](MD5Path_e path, uint32_t n) {
    const size_t repeats = std::max<size_t>(1, k_nBytesPerPoint / (n * k_nMessage));
    double best = 0;
    for (int trial = 0; trial < 3; ++trial) {
      const double cpu = ThreadCpuSeconds();
      for (size_t r = 0; r < repeats; ++r) {
        MD5MultiBuffer_c::DigestOn(path, 2, messages.data(), n, digests.data());
        benchmark::DoNotOptimize(digests.data());
      }
      Keep(best, ThreadCpuSeconds() - cpu);
    }
    return double(repeats * n * k_nMessage) / 1048576.0 / best;
  };
  for (MD5Path_e path : {e_MD5PathAVX2, e_MD5PathAVX512}) {
    if (!MD5MultiBuffer_c::IsAvailable(path)) continue;
    printf("batch sweep, %s, messages of %zu KiB (MiB/s by the thread's CPU time):\n",
           MD5MultiBuffer_c::GetPathName(path), k_nMessage >> 10);
    uint32_t pays = k_nMaxBatch + 1;
    for (uint32_t n = 1; n <= k_nMaxBatch; ++n) {
      const double lanes = rate(path, n), scalar = rate(e_MD5PathScalar, n);
      MD5MultiBuffer_c::DigestOn(path, 2, messages.data(), n, digests.data());
      MD5MultiBuffer_c::DigestOn(e_MD5PathScalar, messages.data(), n, reference.data());
      for (uint32_t i = 0; i < n; ++i)
        if (digests[i] != reference[i]) {
          fprintf(stderr, "batch of %u: message %u has the wrong digest\n", n, i);
          exit(1);
        }
      printf("  %2u messages: lanes %6.0f MiB/s, scalar %6.0f MiB/s, ratio %.2f\n", n, lanes, scalar, lanes / scalar);
      fflush(stdout);
      if (lanes <= scalar)
        pays = k_nMaxBatch + 1;
      else if (pays > k_nMaxBatch)
        pays = n;
    }
    printf("  the lanes pay from %u messages on; the code uses them from %u\n", pays,
           MD5MultiBuffer_c::GetMinBatch(path));
  }
}

// Batches of messages of mixed sizes, 64 KiB to 4 MiB as the download benchmark's
// files, as the completion threads hash them: the lanes (from the code's least batch,
// narrowing as messages end) against the scalar path on the same batch.
void MixedBatches() {
  std::mt19937_64 random(7);
  constexpr size_t k_nLeast = 64 << 10, k_nMost = 4 << 20;
  for (MD5Path_e path : {e_MD5PathAVX2, e_MD5PathAVX512}) {
    if (!MD5MultiBuffer_c::IsAvailable(path)) continue;
    printf("mixed batches, %s, messages of 64 KiB to 4 MiB (MiB/s by the thread's CPU time):\n",
           MD5MultiBuffer_c::GetPathName(path));
    for (uint32_t n : {2u, 4u, 8u, 16u, 32u}) {
      double laneSeconds = 0, scalarSeconds = 0;
      size_t bytes = 0;
      std::vector<MD5Message_t> messages(n);
      std::vector<MD5Digest_t> digests(n), reference(n);
      for (int batch = 0; batch < 24; ++batch) {
        for (MD5Message_t& message : messages) {
          const size_t size = k_nLeast + random() % (k_nMost - k_nLeast + 1);
          message = {Data().data() + random() % (Data().size() - size), size};
          bytes += size;
        }
        double cpu = ThreadCpuSeconds();
        MD5MultiBuffer_c::DigestOn(path, messages.data(), n, digests.data());
        laneSeconds += ThreadCpuSeconds() - cpu;
        cpu = ThreadCpuSeconds();
        MD5MultiBuffer_c::DigestOn(e_MD5PathScalar, messages.data(), n, reference.data());
        scalarSeconds += ThreadCpuSeconds() - cpu;
        if (digests != reference) {
          fprintf(stderr, "mixed batch of %u: a wrong digest\n", n);
          exit(1);
        }
      }
      const double mib = double(bytes) / 1048576.0;
      printf("  %2u messages: lanes %6.0f MiB/s, scalar %6.0f MiB/s, ratio %.2f\n", n, mib / laneSeconds,
             mib / scalarSeconds, scalarSeconds / laneSeconds);
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Data();
  DataFile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(DataFile());
  if (!MessageFiles().empty()) std::filesystem::remove_all(std::filesystem::path(MessageFiles().front()).parent_path());
  if (g_OursSeconds > 0 && g_Md5sumSeconds > 0) {
    printf("best of runs: MD5Context_t %.1f ms, md5sum %.1f ms, time ratio %.3f\n", g_OursSeconds * 1e3,
           g_Md5sumSeconds * 1e3, g_OursSeconds / g_Md5sumSeconds);
  }
  printf("multi-lane: %zu messages of 4 KiB to 1 MiB, %zu MiB, one core; process path %s\n", Messages().size(),
         k_Size >> 20, MD5MultiBuffer_c::GetPathName(MD5MultiBuffer_c::GetPath()));
  for (MD5Path_e path : {e_MD5PathAVX2, e_MD5PathAVX512}) {
    if (g_aLaneSeconds[path] <= 0) continue;
    const double s = g_aLaneSeconds[path];
    printf("  %-8s %8.1f ms  %6.0f MiB/s  speed-up over scalar %.2fx (CPU time %.2fx)  over md5sum %.2fx\n",
           MD5MultiBuffer_c::GetPathName(path), s * 1e3, double(k_Size >> 20) / s,
           g_ScalarMessagesSeconds > 0 ? g_ScalarMessagesSeconds / s : 0.0,
           g_aLaneCpuSeconds[path] > 0 ? g_ScalarMessagesCpuSeconds / g_aLaneCpuSeconds[path] : 0.0,
           g_Md5sumFilesSeconds > 0 ? g_Md5sumFilesSeconds / s : 0.0);
  }
  if (g_ScalarMessagesSeconds > 0)
    printf("  scalar   %8.1f ms  %6.0f MiB/s\n", g_ScalarMessagesSeconds * 1e3,
           double(k_Size >> 20) / g_ScalarMessagesSeconds);
  if (g_Md5sumFilesSeconds > 0)
    printf("  md5sum   %8.1f ms  %6.0f MiB/s (files)\n", g_Md5sumFilesSeconds * 1e3,
           double(k_Size >> 20) / g_Md5sumFilesSeconds);
  BatchSweep();
  MixedBatches();
  return 0;
}
