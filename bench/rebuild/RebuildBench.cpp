// Rebuilds the index of a 1 GiB database from its data files (every copy read,
// hashed and checked against the hash index) against one `md5sum` pass over the
// same data files, in rounds (default 5) that take turns in which goes first, all
// from the page cache; prints each round's times and ratio (rebuild / md5sum), the
// first rebuild apart (the first to touch the index's memory), then the median times
// and the median and range of the rounds' ratios. After every rebuild each resource
// written must be in the index with its size and MD5, and no other.
//
// Usage: RebuildBench [MiB [folder [rounds]]]  (default 1024 MiB, a fresh folder
// under $TMPDIR or /tmp, removed at the end, 5 rounds). The copies are stored
// uncompressed, so the rebuild's work is reading and hashing, as md5sum's is.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/MD5MultiBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/TempDir.h"
#include "bench/support/Rounds.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock_t = std::chrono::steady_clock;

constexpr uint32_t k_nMinSize = 4 << 10;
constexpr uint32_t k_nMaxSize = 256 << 10;
constexpr uint32_t k_nFileSize = 256u << 20;  // logical data file size of the bench
constexpr uint32_t k_nMagic = 0x30424452;     // "RDB0"
constexpr size_t k_nPoolSize = 64 << 20;

uint64_t s_nState = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  s_nState ^= s_nState << 13;
  s_nState ^= s_nState >> 7;
  s_nState ^= s_nState << 17;
  return s_nState;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

double Seconds(Clock_t::time_point start) { return std::chrono::duration<double>(Clock_t::now() - start).count(); }

// Writes data files of resources (type 1, instances 1..n) up to `total` bytes and
// the hash index that lists them (also into `entries`); returns the data file names.
std::vector<std::string> WriteDatabase(const fs::path& folder, uint64_t total,
                                       std::vector<testsupport::HashEntry_s>& entries) {
  std::vector<uint8_t> pool(k_nPoolSize + k_nMaxSize);
  for (size_t i = 0; i + 8 <= pool.size(); i += 8) {
    const uint64_t x = Next();
    memcpy(&pool[i], &x, 8);
  }
  testsupport::HashIndexFixture_s index;
  std::vector<std::string> files;
  std::ofstream out;
  uint64_t inFile = 0, written = 0;
  for (uint32_t instance = 1; written < total; ++instance) {
    const uint32_t size = uint32_t(k_nMinSize + Next() % (k_nMaxSize - k_nMinSize + 1));
    const uint32_t space = (size + 3) & ~3u;
    if (!out.is_open() || inFile + 16 + space > k_nFileSize) {
      out.close();
      char name[16];
      snprintf(name, sizeof name, "%02zu.rdbdata", files.size());
      files.push_back((folder / name).string());
      out.open(files.back(), std::ios::binary);
      std::vector<uint8_t> magic;
      PutU32(magic, k_nMagic);
      out.write(reinterpret_cast<const char*>(magic.data()), 4);
      inFile = 4;
    }
    const uint8_t* data = &pool[size_t(Next() % k_nPoolSize)];
    std::vector<uint8_t> header;
    for (uint32_t v : {1u, instance, size, space}) PutU32(header, v);
    out.write(reinterpret_cast<const char*>(header.data()), 16);
    out.write(reinterpret_cast<const char*>(data), size);
    static const char k_aZeros[4] = {};
    out.write(k_aZeros, space - size);
    inFile += 16 + space;
    written += 16 + space;

    testsupport::HashEntry_s entry;
    entry.m_nType = 1;
    entry.m_nInstance = instance;
    entry.m_nSize = size;
    MD5Digest_t digest;
    MD5Digest_t::FromBuffer(data, size, digest);
    std::copy(std::begin(digest.m_Digest), std::end(digest.m_Digest), entry.m_Hash.begin());
    index.m_Entries.push_back(entry);
  }
  out.close();
  testsupport::WriteFile((folder / "RDBHashIndex.bin").string(), index.Bytes());
  entries = index.m_Entries;
  return files;
}

// Everything but the data files and the hash index goes: the next rebuild starts from nothing.
void RemoveIndexFiles(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "RDBHashIndex.bin" && entry.path().extension() != ".rdbdata") fs::remove_all(entry.path());
  }
}

// The rebuilt index holds exactly the written resources, each with its size and MD5.
bool CheckIndex(LocalRDBSource_c& source, const std::vector<testsupport::HashEntry_s>& entries) {
  if (source.GetIndexTable().GetIndexCount() != entries.size()) {
    fprintf(stderr, "the rebuilt index has %u entries, %zu were written\n", source.GetIndexTable().GetIndexCount(),
            entries.size());
    return false;
  }
  for (const testsupport::HashEntry_s& entry : entries) {
    const RDBLocation* location = source.FindLocation(ResourceID_t(entry.m_nType, entry.m_nInstance), nullptr, false);
    if (location == nullptr || !location->IsStored() || location->m_nSize != entry.m_nSize ||
        !std::equal(entry.m_Hash.begin(), entry.m_Hash.end(), location->m_Hash.m_Digest)) {
      fprintf(stderr, "resource 1:%u is missing or wrong in the rebuilt index\n", entry.m_nInstance);
      return false;
    }
  }
  return true;
}

double RebuildRun(const fs::path& folder, const std::vector<testsupport::HashEntry_s>& entries,
                  uint32_t& o_nRecovered) {
  RemoveIndexFiles(folder);
  const auto start = Clock_t::now();
  LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String((folder.string() + "/").c_str()), 0, nullptr);
  source.GetSpace().SetDataFileLimits(k_nFileSize, 0);
  source.Initialise(false);  // no index yet
  if (!source.RebuildIndex(false, nullptr, nullptr)) {
    fprintf(stderr, "the rebuild failed\n");
    exit(1);
  }
  const double seconds = Seconds(start);
  o_nRecovered = source.GetIndexTable().GetIndexCount();
  if (!CheckIndex(source, entries)) exit(1);
  return seconds;
}

// One md5sum over all data files (no shell: the names go in the argument vector).
double Md5sumRun(const std::vector<std::string>& files) {
  std::vector<const char*> argv{"md5sum"};
  for (const std::string& name : files) argv.push_back(name.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock_t::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, "md5sum", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "md5sum failed\n");
    exit(1);
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const fs::path folder = base / ("vk-rebuild-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::vector<testsupport::HashEntry_s> entries;
  const std::vector<std::string> files = WriteDatabase(folder, total, entries);
  // Warms the page cache.
  Md5sumRun(files);

  std::vector<double> rebuilds, md5sums, ratios;
  uint32_t recovered = 0;
  for (int i = 0; i < rounds; ++i) {
    double r = 0, m = 0;
    if (i % 2 == 0) {
      r = RebuildRun(folder, entries, recovered);
      m = Md5sumRun(files);
    } else {
      m = Md5sumRun(files);
      r = RebuildRun(folder, entries, recovered);
    }
    printf("round %d (%s first): rebuild %.3f s, md5sum %.3f s, ratio %.2f\n", i + 1, i % 2 ? "md5sum" : "rebuild", r,
           m, r / m);
    rebuilds.push_back(r);
    md5sums.push_back(m);
    ratios.push_back(r / m);
  }
  fs::remove_all(folder);
  printf("%.0f MiB in %zu data files, %u resources recovered and checked, MD5 path %s\n", double(total) / (1 << 20),
         files.size(), recovered, MD5MultiBuffer_c::GetPathName(MD5MultiBuffer_c::GetPath()));
  printf("first rebuild %.3f s (round 1); median of %d rounds: rebuild %.3f s, md5sum %.3f s\n", rebuilds[0], rounds,
         benchsupport::Median(rebuilds), benchsupport::Median(md5sums));
  printf("Median ratio rebuild / md5sum: %.2f (rounds %.2f to %.2f)\n", benchsupport::Median(ratios),
         benchsupport::Smallest(ratios), benchsupport::Largest(ratios));
  return 0;
}
