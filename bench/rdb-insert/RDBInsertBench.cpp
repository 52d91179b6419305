// Inserts resources into a fresh local database the way the update manager does
// (index in memory, pre-allocated data files, a forced index save at the end)
// and writes the same bytes sequentially into one file with write(2) and a
// final fsync(2), twice each way, and prints both best times and their ratio
// (insertion / plain write). The insertion's data files are fsynced at the end
// too, so both sides pay for the bytes reaching the disk.
//
// Usage: RDBInsertBench [MiB] [folder]
// Without a size: 20,000 resources of 4-256 KiB (about 2.5 GiB). With one: as
// many resources as fit that many MiB. The folder (default: the system temp
// folder) must be on the disk to measure.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"

namespace {
namespace fs = std::filesystem;
using Clock_t = std::chrono::steady_clock;

constexpr uint32_t k_nMinSize = 4 << 10;
constexpr uint32_t k_nMaxSize = 256 << 10;
constexpr size_t k_nPoolSize = 64 << 20;

struct Resource_s {
  uint32_t m_nSize;
  size_t m_nPoolOffset;
};

uint64_t s_nState = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  s_nState ^= s_nState << 13;
  s_nState ^= s_nState >> 7;
  s_nState ^= s_nState << 17;
  return s_nState;
}

// The resources' bytes are slices of one random pool.
const std::vector<uint8_t>& Pool() {
  static const std::vector<uint8_t> pool = [] {
    std::vector<uint8_t> bytes(k_nPoolSize + k_nMaxSize);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t x = Next();
      std::copy_n(reinterpret_cast<const uint8_t*>(&x), 8, &bytes[i]);
    }
    return bytes;
  }();
  return pool;
}

std::vector<Resource_s> MakeResources(uint64_t totalBytes) {
  std::vector<Resource_s> resources;
  uint64_t sum = 0;
  while (totalBytes ? sum < totalBytes : resources.size() < 20000) {
    Resource_s r;
    r.m_nSize = uint32_t(k_nMinSize + Next() % (k_nMaxSize - k_nMinSize + 1));
    r.m_nPoolOffset = size_t(Next() % k_nPoolSize) & ~size_t(63);
    resources.push_back(r);
    sum += r.m_nSize;
  }
  return resources;
}

// Yields the resources as absent entries (type 1, instances 1..n).
class Entries_c : public LocalRDBSource_c::ResourceGenerator {
 public:
  explicit Entries_c(const std::vector<Resource_s>& resources) : m_Resources(resources) {}
  void Next() override { ++m_nAt; }
  void GetCurrent(GeneratedResource_t& out) override {
    out = GeneratedResource_t();
    out.m_Index = {1, uint32_t(m_nAt + 1)};
    out.m_Location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    out.m_Location.m_nFlags = RDBLOCATIONFLAG_Unnamed01;
    out.m_Location.m_nSize = m_Resources[m_nAt].m_nSize;
  }
  bool AtEnd() override { return m_nAt >= m_Resources.size(); }

 private:
  const std::vector<Resource_s>& m_Resources;
  size_t m_nAt = 0;
};

bool SyncFile(const std::string& name) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

double InsertRun(const fs::path& folder, const std::vector<Resource_s>& resources) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  const String name((folder.string() + "/").c_str());
  // The resource manager's main source: index in memory, journaled in-place writes, pre-allocation.
  LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing | LOCALRDBFLAG_AtomicIndexWrites, name, 1, nullptr);
  source.Initialise(false);  // an empty folder has no index yet
  Entries_c entries(resources);
  IndexUpdateStats_t stats;
  if (!source.UpdateIndicesFromGenerator(entries, uint32_t(resources.size()), true, stats)) {
    fprintf(stderr, "could not build the index\n");
    exit(1);
  }
  source.UpdateUnusedSpace(false);

  const auto start = Clock_t::now();
  for (size_t i = 0; i < resources.size(); ++i) {
    IOBuffer bytes;
    bytes.AttachMemory(const_cast<uint8_t*>(&Pool()[resources[i].m_nPoolOffset]), resources[i].m_nSize, false);
    RDBLocation* location = source.FindLocation(ResourceID_t(1, uint32_t(i + 1)), nullptr, false);
    if (!source.InsertIntoRDB(bytes, location)) {
      fprintf(stderr, "insertion %zu failed\n", i);
      exit(1);
    }
  }
  if (!source.SaveIndices(true)) {
    fprintf(stderr, "the index save failed\n");
    exit(1);
  }
  for (uint32_t n = 0; n < source.GetDataFiles().GetFileCount(); ++n)
    SyncFile(source.GetDataFiles().GetFileName(n).GetCString());
  return std::chrono::duration<double>(Clock_t::now() - start).count();
}

double WriteRun(const fs::path& folder, const std::vector<Resource_s>& resources) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string name = (folder / "plain.bin").string();
  const auto start = Clock_t::now();
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  for (const Resource_s& r : resources) {
    const uint8_t* p = &Pool()[r.m_nPoolOffset];
    size_t left = r.m_nSize;
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n <= 0) {
        perror("write");
        exit(1);
      }
      p += n;
      left -= size_t(n);
    }
  }
  fsync(fd);
  close(fd);
  return std::chrono::duration<double>(Clock_t::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 0;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path folder = base / ("rdb-insert-" + std::to_string(getpid()));
  const std::vector<Resource_s> resources = MakeResources(mib << 20);
  uint64_t total = 0;
  for (const Resource_s& r : resources) total += r.m_nSize;
  Pool();
  printf("%zu resources, %.1f MiB, in %s\n", resources.size(), double(total) / (1 << 20), folder.c_str());

  double insert = 1e30, plain = 1e30;
  for (int round = 0; round < 2; ++round) {
    const double w = WriteRun(folder, resources);
    const double i = InsertRun(folder, resources);
    printf("round %d: write+fsync %.3f s (%.0f MiB/s), InsertIntoRDB %.3f s (%.0f MiB/s)\n", round + 1, w,
           double(total) / (1 << 20) / w, i, double(total) / (1 << 20) / i);
    plain = std::min(plain, w);
    insert = std::min(insert, i);
  }
  fs::remove_all(folder);
  printf("best: write+fsync %.3f s, InsertIntoRDB %.3f s, ratio %.2f\n", plain, insert, insert / plain);
  return 0;
}
