// Downloads a set of files from the in-process test server over loopback, in rounds:
// with the download manager and with `curl --parallel --parallel-max N` into a folder,
// at the same parallelism, and prints each round's times and ratio, then the best
// times with their ratio and the median of the rounds' ratios.
//
// Usage: DownloadBench [files=2000] [parallel=8] [folder] [rounds=3]
// Files are 64 KiB to 4 MiB (about 2 GiB for 2000). The files are served from and
// written to `folder` (default: a fresh folder under /dev/shm when it exists, else
// the system temp folder), so that the disk does not decide the race.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoreResourceManager/HTTPManager/HTTPManager.h"
#include "TestSupport/HttpTestServer.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_nDone{0};
int CountDone(HTTPTask_s* task) {
  if (!task->IsTaskFailed()) ++g_nDone;
  return HTTPTASKRESULT_Done;
}

bool CheckSizes(const fs::path& folder, const std::vector<uint64_t>& sizes) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::error_code ec;
    if (fs::file_size(folder / std::to_string(i), ec) != sizes[i] || ec) {
      fprintf(stderr, "file %zu missing or of the wrong size in %s\n", i, folder.c_str());
      return false;
    }
  }
  return true;
}

double RunManager(const testsupport::HttpTestServer_c& server, const fs::path& out, size_t files, uint32_t parallel) {
  fs::remove_all(out);
  fs::create_directories(out);
  HTTPManager_c manager;
  manager.SetBaseURLs(server.Url("/files"), "");
  manager.SetMaxConcurrentTransfers(parallel);
  if (!manager.Initialise()) return -1;
  g_nDone = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < files; ++i)
    manager.AddTask((out / std::to_string(i)).string(), std::to_string(i), 0, nullptr, &CountDone, 0);
  // Notifiers run once their file is written.
  while (g_nDone.load() < static_cast<int>(files) && manager.GetFilesFailed() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  manager.Shutdown();
  return seconds;
}

double RunCurl(const testsupport::HttpTestServer_c& server, const fs::path& out, const fs::path& config, size_t files,
               uint32_t parallel) {
  fs::remove_all(out);
  fs::create_directories(out);
  {
    std::ofstream list(config);
    for (size_t i = 0; i < files; ++i)
      list << "url = \"" << server.Url("/files/" + std::to_string(i)) << "\"\noutput = \""
           << (out / std::to_string(i)).string() << "\"\n";
  }
  const std::string max = std::to_string(parallel);
  const std::string configPath = config.string();
  std::vector<const char*> argv = {
      "curl",           "--silent",  "--show-error", "--no-progress-meter", "--fail", "--noproxy", "*", "--parallel",
      "--parallel-max", max.c_str(), "--config",     configPath.c_str(),    nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}
}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const uint32_t parallel = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 8;
  fs::path root = argc > 3 ? fs::path(argv[3])
                           : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                                 ("vk-download-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "files");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");

  std::mt19937_64 random(42);
  std::vector<uint64_t> sizes(files);
  uint64_t total = 0;
  std::string block(4 << 20, '\0');
  for (char& c : block) c = static_cast<char>(random());
  for (size_t i = 0; i < files; ++i) {
    sizes[i] = (64 << 10) + random() % ((4 << 20) - (64 << 10) + 1);
    total += sizes[i];
    std::ofstream file(root / "files" / std::to_string(i), std::ios::binary);
    const size_t offset = static_cast<size_t>(random() % (block.size() - sizes[i] + 1));
    file.write(block.data() + offset, static_cast<std::streamsize>(sizes[i]));
  }
  testsupport::HttpTestServer_c server("bench");
  server.ServeFolder(root.string());
  printf("%zu files, %.1f MiB, %u in parallel, folder %s\n", files, static_cast<double>(total) / 1048576.0, parallel,
         root.c_str());

  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  double best[2] = {1e300, 1e300};
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double manager = RunManager(server, root / "out-manager", files, parallel);
    if (manager < 0 || !CheckSizes(root / "out-manager", sizes)) return 1;
    const double curl = RunCurl(server, root / "out-curl", root / "curl.cfg", files, parallel);
    if (curl < 0 || !CheckSizes(root / "out-curl", sizes)) return 1;
    printf("round %d: manager %.3f s, curl %.3f s, ratio %.3f\n", round + 1, manager, curl, manager / curl);
    fflush(stdout);
    best[0] = std::min(best[0], manager);
    best[1] = std::min(best[1], curl);
    ratios.push_back(manager / curl);
  }
  std::sort(ratios.begin(), ratios.end());
  const size_t mid = ratios.size() / 2;
  const double median = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
  printf(
      "best: manager %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s), ratio %.3f; median ratio %.3f (%d rounds, %u "
      "connections)\n",
      best[0], static_cast<double>(total) / 1048576.0 / best[0], best[1],
      static_cast<double>(total) / 1048576.0 / best[1], best[0] / best[1], median, rounds, parallel);
  if (argc <= 3) fs::remove_all(root);
  return 0;
}
