// Downloads a set of files from one server over loopback, in rounds: with the download
// manager, with the limit client (bench/support: each file into memory over N
// keep-alive connections, its MD5 checked and its write made while the next one
// arrives, written once into one file) and with `curl --parallel --parallel-max N`
// into a folder, at the same parallelism, and prints each round's times and ratios,
// then the median times and the medians of the rounds' ratios with their range.
// The manager does the limit client's work: resource tasks in memory (queued without
// a look for a task of the same URL, as the update manager queues its resources)
// whose bodies are hashed on its completion threads and whose notifiers check each
// MD5 and write the body once into one file, one write at a time as the update
// manager writes a data file (two completion threads writing one file at once spin
// on its inode lock in the kernel: half their time went there). VK_BENCH_THREADS=1
// prints, for each run of the manager, the CPU time of its threads by name and its
// completion backlog sampled every 2 ms.
//
// Usage: DownloadBench [files=2000] [parallel=8] [folder] [rounds=7]
// Files are 64 KiB to 4 MiB (about 4 GiB for 2000; the folder holds them and one
// client's copy at a time). The files are served from and written to `folder`
// (default, also for an empty argument: a fresh folder under /dev/shm when it
// exists, else the system temp folder), so that the disk does not decide the race.
//
// The server is nginx (sendfile, one worker per two connections) when it is installed,
// so that the clients and not the server set the pace; VK_BENCH_SERVER=builtin, or no
// nginx, serves the files from memory with the in-process test server instead (whose
// thread then counts in the manager's CPU time).
//
// Fairness: the clients fetch the same URLs from the same server into the same file
// system, the output of each run is checked (curl's: every file's size and MD5; the
// manager's and the limit client's: every body's MD5 as it came, then the output's
// size) and removed before the next one starts, and the order reverses from round to round (manager,
// limit, curl in odd rounds, curl, limit, manager in even ones) so that a drift of the
// machine's load or caches weighs on all alike; one run of the limit client, not
// counted, comes first. Each time spans the client's whole life: the manager from its
// construction to its shutdown, the limit client from its first thread's start to its
// last one's end (neither with the one sync of its output after it), curl from its
// spawn to its exit.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "Platform/Kernel/VirtualMemory.h"
#include "TestSupport/HttpTestServer.h"
#include "bench/support/LimitClient.h"
#include "bench/support/Rounds.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using benchsupport::Median;
using Clock = std::chrono::steady_clock;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double CpuSeconds(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

// A client's run: its wall time (negative when it failed) and the CPU time it took.
struct Run_s {
  double wall = -1;
  double cpu = 0;
};

std::mutex g_DoneLock;
std::condition_variable g_DoneChanged;
size_t g_nDone = 0;

// The manager's side of the limit client's work, as the update manager's resource
// downloads have it: resource tasks (completed side by side on the completion
// threads, their bodies hashed there in batches), each body in memory, its MD5 checked
// against the file's (the batch's digest, or its own when it came alone), and its
// bytes written once into one output file at the next free offset, one write at a
// time. The task's
// resource instance is the file's index.
struct Store_s {
  const std::vector<MD5Digest_t>* m_pDigests = nullptr;
  int m_nFd = -1;
  std::atomic<uint64_t> m_nOffset{0};
  std::atomic<bool> m_bFailed{false};
  std::mutex m_WriteTurn;
};
Store_s g_Store;

bool StoreBody(HTTPTask_s* task) {
  if (task->IsTaskFailed()) return false;
  const size_t index = task->m_ResourceID.m_nInstance;
  const size_t size = static_cast<size_t>(task->GetSize());
  MD5Digest_t digest;
  if (const HTTPBodyDigest_s* batch = task->GetBodyDigest())
    digest = batch->m_Digest;
  else
    MD5Digest_t::FromBuffer(task->GetData(), size, digest);
  if (digest != (*g_Store.m_pDigests)[index]) {
    fprintf(stderr, "file %zu has the wrong MD5\n", index);
    return false;
  }
  const uint64_t at = g_Store.m_nOffset.fetch_add(size);
  std::lock_guard<std::mutex> turn(g_Store.m_WriteTurn);
  for (size_t written = 0; written < size;) {
    const ssize_t n = pwrite(g_Store.m_nFd, task->GetData() + written, size - written, off_t(at + written));
    if (n <= 0) return false;
    written += size_t(n);
  }
  return true;
}

int CountDone(HTTPTask_s* task) {
  const bool stored = StoreBody(task);
  {
    std::lock_guard<std::mutex> lock(g_DoneLock);
    if (stored) ++g_nDone;
  }
  if (!stored) g_Store.m_bFailed = true;
  g_DoneChanged.notify_all();
  return HTTPTASKRESULT_Done;
}

// Every file of the folder has its size and its MD5.
bool CheckFiles(const fs::path& folder, const std::vector<uint64_t>& sizes, const std::vector<MD5Digest_t>& digests) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    const fs::path file = folder / std::to_string(i);
    std::error_code ec;
    MD5Digest_t digest;
    if (fs::file_size(file, ec) != sizes[i] || ec) {
      fprintf(stderr, "file %zu missing or of the wrong size in %s\n", i, folder.c_str());
      return false;
    }
    if (!MD5Digest_t::FromFile(file.c_str(), digest) || digest != digests[i]) {
      fprintf(stderr, "file %zu has the wrong MD5 in %s\n", i, folder.c_str());
      return false;
    }
  }
  return true;
}

pid_t Spawn(const std::vector<const char*>& argv) {
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return -1;
  return pid;
}

// The files under base + "/files/<i>".
class Server_c {
 public:
  virtual ~Server_c() = default;
  virtual std::string Base() const = 0;
  virtual const char* Name() const = 0;
};

class BuiltinServer_c : public Server_c {
 public:
  BuiltinServer_c(const fs::path& root, size_t files) : m_Server("bench") {
    for (size_t i = 0; i < files; ++i) {
      std::ifstream in(root / "files" / std::to_string(i), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      m_Server.SetContent("/files/" + std::to_string(i), std::move(bytes));
    }
  }
  std::string Base() const override { return m_Server.Url(""); }
  const char* Name() const override { return "in-process test server"; }

 private:
  testsupport::HttpTestServer_c m_Server;
};

class NginxServer_c : public Server_c {
 public:
  // Empty Base() when nginx cannot be started.
  NginxServer_c(const fs::path& root, uint32_t parallel) {
    const uint16_t port = FreePort();
    const fs::path work = root / "nginx";
    fs::create_directories(work / "logs");
    fs::create_directories(work / "tmp");
    // nginx's workers drop to an unprivileged user when started by root: they must read the tree.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string w = work.string();
    {
      std::ofstream conf(work / "nginx.conf");
      conf << "daemon off;\nworker_processes " << std::max<uint32_t>(1, parallel / 2) << ";\npid " << w
           << "/nginx.pid;\nerror_log " << w << "/logs/error.log warn;\nevents { worker_connections 256; }\n"
           << "http {\n  client_body_temp_path " << w << "/tmp/body;\n  proxy_temp_path " << w
           << "/tmp/proxy;\n  fastcgi_temp_path " << w << "/tmp/fastcgi;\n  uwsgi_temp_path " << w
           << "/tmp/uwsgi;\n  scgi_temp_path " << w << "/tmp/scgi;\n  default_type application/octet-stream;\n"
           << "  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
           << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n  }\n}\n";
    }
    const std::string conf = (work / "nginx.conf").string();
    for (const char* nginx : {"nginx", "/usr/sbin/nginx"}) {
      m_Pid = Spawn({nginx, "-p", w.c_str(), "-c", conf.c_str(), nullptr});
      if (m_Pid > 0) break;
    }
    if (m_Pid <= 0) return;
    // Ready once the port takes a connection (at most 10 s).
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
        m_Pid = -1;
        return;
      }
      if (Connects(port)) {
        m_Base = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NginxServer_c() override {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGQUIT);
    int status = 0;
    waitpid(m_Pid, &status, 0);
  }
  std::string Base() const override { return m_Base; }
  const char* Name() const override { return "nginx"; }

 private:
  static uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    close(s);
    return port;
  }
  static bool Connects(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
  }

  pid_t m_Pid = -1;
  std::string m_Base;
};

// CPU seconds of this process's threads whose name starts with "HTTP", summed per name.
std::map<std::string, double> ManagerThreadCpu() {
  std::map<std::string, double> cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream commFile(task.path() / "comm");
    std::string name;
    std::getline(commFile, name);
    if (name.rfind("HTTP", 0) != 0) continue;
    std::ifstream statFile(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    // Fields after the name: state is the 3rd of the line; utime and stime the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::strtod(field.c_str(), nullptr);
      if (i == 15) system = std::strtod(field.c_str(), nullptr);
    }
    cpu[name] += (user + system) / tick;
  }
  return cpu;
}

// The manager's run into `out` (one file); its wall time excludes the sync after it,
// as the limit client's does.
Run_s RunManager(const std::string& base, const fs::path& out, const std::vector<uint64_t>& sizes,
                 const std::vector<MD5Digest_t>& digests, uint32_t parallel) {
  const size_t files = sizes.size();
  {
    std::lock_guard<std::mutex> lock(g_DoneLock);
    g_nDone = 0;
  }
  g_Store.m_pDigests = &digests;
  g_Store.m_nOffset = 0;
  g_Store.m_bFailed = false;
  g_Store.m_nFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_Store.m_nFd < 0) return {};
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  auto manager = std::make_unique<HTTPManager_c>();
  manager->SetBaseURLs(base + "/files", "");
  manager->SetMaxConcurrentTransfers(parallel);
  if (!manager->Initialise()) return {};
  std::vector<ResourceID_t> ids(files);
  for (size_t i = 0; i < files; ++i) {
    ids[i] = ResourceID_t(1, static_cast<uint32_t>(i));
    manager->AddTask("", std::to_string(i), HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe,
                     &ids[i], &CountDone, static_cast<uint32_t>(sizes[i]));
  }
  // With VK_BENCH_THREADS=1: the completion backlog sampled every 2 ms.
  const char* threadsWanted = getenv("VK_BENCH_THREADS");
  const bool sample = threadsWanted && strcmp(threadsWanted, "1") == 0;
  std::atomic<bool> sampling{true};
  std::vector<uint32_t> backlog;
  std::thread sampler;
  if (sample)
    sampler = std::thread([&] {
      while (sampling.load()) {
        backlog.push_back(manager->GetCompletionBacklog());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  // Notifiers run once their body is checked and written.
  {
    std::unique_lock<std::mutex> lock(g_DoneLock);
    while (g_nDone < files && manager->GetStatistics().GetFilesFailed() == 0 && !g_Store.m_bFailed)
      g_DoneChanged.wait_for(lock, std::chrono::milliseconds(100));
  }
  sampling = false;
  if (sampler.joinable()) sampler.join();
  if (sample) {
    size_t busy = 0, deep = 0, sum = 0;
    for (uint32_t b : backlog) {
      busy += b > 0;
      deep += b > 4;
      sum += b;
    }
    const double n = static_cast<double>(std::max<size_t>(1, backlog.size()));
    printf("  completion backlog: mean %.2f, >0 %.0f%%, >4 %.0f%% of %zu samples\n", static_cast<double>(sum) / n,
           100.0 * static_cast<double>(busy) / n, 100.0 * static_cast<double>(deep) / n, backlog.size());
    printf("  manager threads (CPU s):");
    for (const auto& [name, seconds] : ManagerThreadCpu()) printf(" %s %.2f", name.c_str(), seconds);
    printf(" after %.3f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  }
  manager->Shutdown();
  manager.reset();
  Run_s run;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  run.cpu = CpuSeconds(after) - CpuSeconds(before);
  const bool synced = fdatasync(g_Store.m_nFd) == 0;
  close(g_Store.m_nFd);
  if (!synced || g_Store.m_bFailed || g_nDone != files) run.wall = -1;
  return run;
}

Run_s RunCurl(const std::string& base, const fs::path& out, const fs::path& config, size_t files, uint32_t parallel) {
  fs::create_directories(out);
  {
    std::ofstream list(config);
    for (size_t i = 0; i < files; ++i)
      list << "url = \"" << base << "/files/" << i << "\"\noutput = \"" << (out / std::to_string(i)).string() << "\"\n";
  }
  const std::string max = std::to_string(parallel);
  const std::string configPath = config.string();
  const auto start = Clock::now();
  const pid_t pid = Spawn({"curl", "--silent", "--show-error", "--no-progress-meter", "--fail", "--noproxy", "*",
                           "--parallel", "--parallel-max", max.c_str(), "--config", configPath.c_str(), nullptr});
  if (pid <= 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run_s run;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = CpuSeconds(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.wall = -1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // The heap settings the update manager makes at start-up.
  vkKernel_n::KeepHeapMapped(size_t{4} << 20, size_t{256} << 20);
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const uint32_t parallel = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 8;
  fs::path root = argc > 3 && argv[3][0] != '\0'
                      ? fs::path(argv[3])
                      : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                            ("vk-download-bench-" + std::to_string(getpid()));
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
  fs::create_directories(root / "files");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");

  std::mt19937_64 random(42);
  std::vector<uint64_t> sizes(files);
  std::vector<MD5Digest_t> digests(files);
  uint64_t total = 0;
  std::string block(4 << 20, '\0');
  for (char& c : block) c = static_cast<char>(random());
  for (size_t i = 0; i < files; ++i) {
    sizes[i] = (64 << 10) + random() % ((4 << 20) - (64 << 10) + 1);
    total += sizes[i];
    std::ofstream file(root / "files" / std::to_string(i), std::ios::binary);
    const size_t offset = static_cast<size_t>(random() % (block.size() - sizes[i] + 1));
    file.write(block.data() + offset, static_cast<std::streamsize>(sizes[i]));
    MD5Digest_t::FromBuffer(block.data() + offset, sizes[i], digests[i]);
  }

  std::unique_ptr<Server_c> server;
  const char* wanted = getenv("VK_BENCH_SERVER");
  if (!wanted || strcmp(wanted, "builtin") != 0) {
    server = std::make_unique<NginxServer_c>(root, parallel);
    if (server->Base().empty()) server.reset();
  }
  if (!server) server = std::make_unique<BuiltinServer_c>(root, files);
  const std::string base = server->Base();
  printf("%zu files, %.1f MiB, %u in parallel, folder %s, server %s\n", files, static_cast<double>(total) / 1048576.0,
         parallel, root.c_str(), server->Name());

  const fs::path outManager = root / "out-manager";
  const fs::path outCurl = root / "out-curl";
  const fs::path outLimit = root / "out-limit";
  std::vector<benchsupport::LimitFile_s> limitFiles(files);
  for (size_t i = 0; i < files; ++i) {
    limitFiles[i].m_Url = base + "/files/" + std::to_string(i);
    limitFiles[i].m_Expected = digests[i];
  }
  auto manager = [&] {
    Run_s run = RunManager(base, outManager, sizes, digests, parallel);
    std::error_code ec;
    if (run.wall >= 0 && fs::file_size(outManager, ec) != total) run.wall = -1;
    fs::remove(outManager, ec);
    return run;
  };
  auto curl = [&] {
    Run_s run = RunCurl(base, outCurl, root / "curl.cfg", files, parallel);
    if (run.wall >= 0 && !CheckFiles(outCurl, sizes, digests)) run.wall = -1;
    fs::remove_all(outCurl);
    return run;
  };
  // The limit client checks each body's MD5 itself and writes all into one file.
  auto limit = [&] {
    const benchsupport::LimitRun_s result = benchsupport::RunLimitClient(limitFiles, parallel, outLimit.string());
    std::error_code ec;
    const uint64_t written = fs::file_size(outLimit, ec);
    fs::remove(outLimit, ec);
    Run_s run;
    if (!result.m_bOk) fprintf(stderr, "limit client: %s\n", result.m_Error.c_str());
    if (result.m_bOk && written == total) run.wall = result.m_fSeconds;
    run.cpu = result.m_fCpuSeconds;
    return run;
  };
  const char* names[3] = {"manager", "limit client", "curl"};
  // The first client would be the only one to write into memory no run used before
  // (on some virtual machines touching it first is several times slower): one run of
  // the limit client, not counted, leaves what every later client finds.
  if (limit().wall < 0) {
    fprintf(stderr, "the warm-up run of the limit client failed\n");
    return 1;
  }
  printf("warm-up: the limit client once (not counted)\n");
  std::vector<double> times[3], ratios, limitRatios;
  for (int round = 0; round < rounds; ++round) {
    Run_s t[3];
    const int order[2][3] = {{0, 1, 2}, {2, 1, 0}};
    for (int k : order[round % 2]) {
      t[k] = k == 0 ? manager() : k == 1 ? limit() : curl();
      if (t[k].wall < 0) {
        fprintf(stderr, "round %d failed (%s)\n", round + 1, names[k]);
        return 1;
      }
    }
    printf(
        "round %d (%s first): manager %.3f s (CPU %.3f s), limit client %.3f s (CPU %.3f s), curl %.3f s (CPU %.3f "
        "s), manager / limit %.3f, manager / curl %.3f\n",
        round + 1, names[order[round % 2][0]], t[0].wall, t[0].cpu, t[1].wall, t[1].cpu, t[2].wall, t[2].cpu,
        t[0].wall / t[1].wall, t[0].wall / t[2].wall);
    fflush(stdout);
    for (int k = 0; k < 3; ++k) times[k].push_back(t[k].wall);
    ratios.push_back(t[0].wall / t[2].wall);
    limitRatios.push_back(t[0].wall / t[1].wall);
  }
  // Ratios are taken within each round, whose clients ran side by side, and their
  // median given: a ratio of two bests would pair runs of different rounds.
  const double mib = static_cast<double>(total) / 1048576.0;
  printf(
      "median: manager %.3f s (%.1f MiB/s), limit client %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s) "
      "(%d rounds, %u connections)\n",
      Median(times[0]), mib / Median(times[0]), Median(times[1]), mib / Median(times[1]), Median(times[2]),
      mib / Median(times[2]), rounds, parallel);
  printf("Median ratio manager / curl: %.3f (rounds %.3f to %.3f)\n", Median(ratios), benchsupport::Smallest(ratios),
         benchsupport::Largest(ratios));
  printf("Median ratio manager / limit client: %.3f (rounds %.3f to %.3f)\n", Median(limitRatios),
         benchsupport::Smallest(limitRatios), benchsupport::Largest(limitRatios));
  server.reset();
  if (argc <= 3 || argv[3][0] == '\0') fs::remove_all(root);
  return 0;
}
