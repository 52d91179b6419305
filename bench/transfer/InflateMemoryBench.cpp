// Peak memory of the download manager while it delivers large compressed resource
// bodies side by side, each with its published digest (as the hash index gives it),
// through the completion threads' shared budget.
//
//   genuine: four bodies of random bytes, about 200 MiB compressed each (and inflated);
//   hostile: four zlib bodies of zeros that inflate to 1 GiB each, the server
//            publishing their matching digests.
//
// The test server runs in the parent process; the manager in a child forked before
// any thread starts, whose own peak resident memory (VmHWM) is the figure. The
// notifier inserts each body into a local database, as the download queue's does:
// inflated into its slot in pieces, or with --whole inflated whole first (a body of
// 1 GiB inflated takes no slot: a data file holds less).
//
//   InflateMemoryBench [genuine|hostile] [--bodies=N] [--mib=SIZE] [--connections=N] [--whole]

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "TestSupport/HttpTestServer.h"

namespace {

struct Options_s {
  bool hostile = false;
  int bodies = 4;
  uint64_t mib = 0;  // inflated size of each body; 0: the case's own
  uint32_t connections = 16;
  bool whole = false;
};

// "IOz1", the inflated size, then the zlib stream of `plain` (produced in pieces).
std::string Compress(uint64_t size, const std::function<void(uint64_t at, std::string& piece)>& produce,
                     MD5Digest_t& digest) {
  std::string out = "IOz1";
  const uint32_t declared = static_cast<uint32_t>(size);
  out.append(reinterpret_cast<const char*>(&declared), 4);
  z_stream z{};
  deflateInit(&z, 1);
  MD5Context_t md5;
  std::string piece;
  std::vector<unsigned char> buffer(1 << 20);
  for (uint64_t at = 0; at < size;) {
    produce(at, piece);
    piece.resize(static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at)));
    md5.Update(piece.data(), piece.size());
    at += piece.size();
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    const int flush = at == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  md5.GetDigest(digest);
  return out;
}

uint64_t PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::atomic<int> g_nGood{0};
std::atomic<int> g_nDone{0};
uint64_t g_nExpected = 0;
constexpr uint32_t k_nType = 1000001;
LocalRDBSource_c* g_pSource = nullptr;

// The bodies as absent entries of the index, each expecting `digest`.
class Entries_c : public LocalRDBSource_c::ResourceGenerator {
 public:
  Entries_c(int count, const MD5Digest_t& digest) : m_nCount(count), m_Digest(digest) {}
  void Next() override { ++m_nAt; }
  void GetCurrent(GeneratedResource_t& out) override {
    out = GeneratedResource_t();
    out.m_Index = {k_nType, static_cast<uint32_t>(m_nAt)};
    out.m_Location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    out.m_Location.m_Hash = m_Digest;
  }
  bool AtEnd() override { return m_nAt >= m_nCount; }

 private:
  int m_nCount;
  int m_nAt = 0;
  MD5Digest_t m_Digest;
};

// Once only, whatever the outcome: the bench counts the bodies, it does not retry them.
int Store(HTTPTask_s* task) {
  RDBSource_c* sources[] = {g_pSource};
  if (!task->IsTaskFailed() && RDBInsertion_c::InsertChecked(sources, task->m_ResourceID, *task, task->GetBodyDigest()))
    ++g_nGood;
  ++g_nDone;
  return HTTPTASKRESULT_Done;
}

int RunManager(int portPipe, const Options_s& o, const std::vector<MD5Digest_t>& digests) {
  uint16_t port = 0;
  if (read(portPipe, &port, sizeof(port)) != sizeof(port)) return 2;
  char folder[] = "/tmp/vk-inflate-bench.XXXXXX";
  if (!mkdtemp(folder)) return 2;
  if (chdir(folder) != 0) return 2;
  auto source = std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing,
                                                   String((std::string(folder) + "/").c_str()), 1, nullptr);
  source->Initialise(false);
  Entries_c entries(o.bodies, digests[0]);
  IndexUpdateStats_t stats;
  if (!source->UpdateIndicesFromGenerator(entries, static_cast<uint32_t>(o.bodies), true, stats)) return 2;
  source->UpdateUnusedSpace(false);
  g_pSource = source.get();
  HTTPManager_c manager;
  manager.SetBaseURLs(String(("http://127.0.0.1:" + std::to_string(port) + "/patch/").c_str()), "");
  manager.SetMaxConcurrentTransfers(o.connections);
  if (!manager.Initialise()) return 2;
  const auto start = std::chrono::steady_clock::now();
  const uint32_t flags = HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe |
                         HTTPTASKFLAG_Decompress | HTTPTASKFLAG_NoRetry |
                         (o.whole ? 0u : static_cast<uint32_t>(HTTPTASKFLAG_InPieces));
  for (int i = 0; i < o.bodies; ++i) {
    ResourceID_t id(k_nType, static_cast<uint32_t>(i));
    const std::string path = "rdb/res/body" + std::to_string(i);
    manager.AddTask("", String(path.c_str()), flags, &id, &Store, 0, 0, &digests[static_cast<size_t>(i)]);
  }
  while (g_nDone.load() < o.bodies) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t charge = manager.GetPeakCompletionCharge();
  manager.Shutdown();
  g_pSource = nullptr;
  source.reset();
  std::filesystem::remove_all(folder);
  printf("%s%s: %d bodies of %llu MiB inflated, %d stored, %.1f s, peak charge %llu MiB, peak memory %llu MiB\n",
         o.hostile ? "hostile" : "genuine", o.whole ? " (inflated whole)" : "", o.bodies,
         static_cast<unsigned long long>(g_nExpected >> 20), g_nGood.load(), seconds,
         static_cast<unsigned long long>(charge >> 20), static_cast<unsigned long long>(PeakKiB() >> 10));
  fflush(stdout);  // the child ends with _exit
  return g_nGood.load() == o.bodies ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options_s o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "hostile")
      o.hostile = true;
    else if (a.rfind("--bodies=", 0) == 0)
      o.bodies = atoi(a.c_str() + 9);
    else if (a.rfind("--mib=", 0) == 0)
      o.mib = strtoull(a.c_str() + 6, nullptr, 10);
    else if (a.rfind("--connections=", 0) == 0)
      o.connections = static_cast<uint32_t>(atoi(a.c_str() + 14));
    else if (a == "--whole")
      o.whole = true;
  }
  const uint64_t size = (o.mib ? o.mib : (o.hostile ? 1024 : 200)) << 20;
  g_nExpected = size;
  // The digests are known before the fork; the bodies are made after it, in the server.
  std::vector<MD5Digest_t> digests(static_cast<size_t>(o.bodies));
  std::string random(1 << 20, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < random.size(); i += 8) {
    const uint64_t v = rng();
    memcpy(&random[i], &v, 8);
  }
  // Random pieces, each 1 MiB rotated by its offset: incompressible, and cheap to make.
  auto genuine = [&random](uint64_t at, std::string& piece) {
    const size_t shift = static_cast<size_t>((at >> 20) * 4099 % random.size());
    piece = random.substr(shift) + random.substr(0, shift);
  };
  auto zeros = [](uint64_t, std::string& piece) { piece.assign(1 << 20, '\0'); };
  const std::function<void(uint64_t, std::string&)> produce =
      o.hostile ? std::function<void(uint64_t, std::string&)>(zeros) : genuine;
  MD5Context_t md5;
  std::string piece;
  for (uint64_t at = 0; at < size; at += piece.size()) {
    produce(at, piece);
    md5.Update(piece.data(), piece.size());
  }
  MD5Digest_t digest;
  md5.GetDigest(digest);
  for (MD5Digest_t& d : digests) d = digest;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 2;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[1]);
    _exit(RunManager(pipeFds[0], o, digests));
  }
  close(pipeFds[0]);
  MD5Digest_t made;
  const std::string body = Compress(size, produce, made);
  if (made != digest) return 2;
  testsupport::HttpTestServer_c server("primary");
  for (int i = 0; i < o.bodies; ++i) server.SetContent("/patch/rdb/res/body" + std::to_string(i), body);
  printf("served %d bodies of %llu MiB compressed\n", o.bodies, static_cast<unsigned long long>(body.size() >> 20));
  fflush(stdout);
  const uint16_t port = server.Port();
  if (write(pipeFds[1], &port, sizeof(port)) != sizeof(port)) return 2;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
