// MD5 throughput of MD5Context_t on a 256 MiB buffer against coreutils' md5sum
// on the same bytes in a file held in the page cache. Both rows report
// bytes_per_second; the last line prints their ratio (ours / md5sum's time).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"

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
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Data();
  DataFile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(DataFile());
  if (g_OursSeconds > 0 && g_Md5sumSeconds > 0) {
    printf("best of runs: MD5Context_t %.1f ms, md5sum %.1f ms, time ratio %.3f\n", g_OursSeconds * 1e3,
           g_Md5sumSeconds * 1e3, g_OursSeconds / g_Md5sumSeconds);
  }
  return 0;
}
