// Writes a version 7 hash index of 1,000,000 entries, builds a local index of
// the same 1,000,000 resources, and changes the published hash of every tenth
// entry. Then, in each of five rounds, after the local index is built: one
// sequential read of the file with an MD5 over it (read(2) in 64 KiB blocks,
// the same scalar MD5Context_t the load digests with), then LoadFromFile
// followed by UpdateIndicesFromHashIndex. Both sides read the same file from
// the page cache: it is synced and read once before the first round. Prints
// per round both times, their ratio (update / read+MD5) and the peak resident
// memory of the update against the size of the two indexes in memory; then the
// median of the rounds' ratios (each round's two times are taken back to back)
// with the median times. For reference it also times the first touch of as much
// fresh memory as the two indexes take. After every update each entry must hold its
// published size and hash, the changed ones marked out of date.
//
// Usage: HashIndexBench [entries] [folder] [rounds=5]

#include <fcntl.h>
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
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreUtils/ByteOrder.h"

namespace {
namespace fs = std::filesystem;
using Clock_t = std::chrono::steady_clock;

constexpr uint32_t k_nPerType = 10000;

void Put(std::string& s, uint32_t v) {
  uint8_t b[4];
  ByteOrder_n::WriteLE32(b, v);
  s.append(reinterpret_cast<const char*>(b), 4);
}

void Hash(uint32_t type, uint32_t instance, uint32_t salt, uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) out[i] = uint8_t((type * 131 + instance * 7 + salt + i) * 2654435761u >> 24);
}

// The published index: types 1.., k_nPerType instances each; every tenth hash changed.
std::string IndexBytes(uint32_t entries) {
  const uint32_t types = (entries + k_nPerType - 1) / k_nPerType;
  std::string s;
  s.reserve(size_t(entries) * 47 + types * 8 + 24);
  Put(s, RDBHashIndex_c::k_nMagic);
  Put(s, 7);
  Put(s, entries);
  Put(s, types);
  uint32_t n = 0;
  for (uint32_t t = 1; t <= types; ++t) {
    const uint32_t count = std::min(k_nPerType, entries - n);
    Put(s, t);
    Put(s, count);
    for (uint32_t i = 0; i < count; ++i, ++n) {
      Put(s, i);
      Put(s, 1000 + i % 4096);
      Put(s, 0);
      uint8_t h[16];
      Hash(t, i, n % 10 == 0 ? 1 : 0, h);
      s.append(reinterpret_cast<const char*>(h), 16);
      s.push_back(char(0x01));
      s.append("\0\0", 2);
      s.append(16, '\0');
    }
  }
  Put(s, 0);  // packs
  Put(s, 0);  // bundles
  return s;
}

// The local index before the update: every resource listed with its old hash.
class Local_c : public LocalRDBSource_c::ResourceGenerator {
 public:
  explicit Local_c(uint32_t entries) : m_nEntries(entries) {}
  void Next() override { ++m_nAt; }
  void GetCurrent(GeneratedResource_t& out) override {
    out = GeneratedResource_t();
    const uint32_t t = 1 + m_nAt / k_nPerType;
    const uint32_t i = m_nAt % k_nPerType;
    out.m_Index = {t, i};
    out.m_Location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    out.m_Location.m_nFlags = 0x01;
    out.m_Location.m_nSize = 1000 + i % 4096;
    Hash(t, i, 0, out.m_Location.m_Hash.m_Digest);
  }
  bool AtEnd() override { return m_nAt >= m_nEntries; }

 private:
  uint32_t m_nEntries;
  uint32_t m_nAt = 0;
};

// After the update every published entry is in the local index with its size and
// its published hash, and each changed one is out of date.
bool CheckUpdated(LocalRDBSource_c& source, uint32_t entries) {
  if (source.GetIndexTable().GetIndexCount() != entries) {
    fprintf(stderr, "the updated index has %u entries, %u were published\n", source.GetIndexTable().GetIndexCount(),
            entries);
    return false;
  }
  for (uint32_t n = 0; n < entries; ++n) {
    const uint32_t t = 1 + n / k_nPerType;
    const uint32_t i = n % k_nPerType;
    const bool changed = n % 10 == 0;
    MD5Digest_t published;
    Hash(t, i, changed ? 1 : 0, published.m_Digest);
    const RDBLocation* location = source.FindLocation(ResourceID_t(t, i), nullptr, false);
    if (!location || location->m_Hash != published || location->m_nSize != 1000 + i % 4096 ||
        (changed && !(location->m_nFlags & RDBLOCATIONFLAG_OutOfDate))) {
      fprintf(stderr, "resource %u:%u is missing or was not updated\n", t, i);
      return false;
    }
  }
  return true;
}

// Peak resident set since the last reset, in bytes.
uint64_t PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return strtoull(line.c_str() + 6, nullptr, 10) << 10;
  return 0;
}
uint64_t CurrentRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return strtoull(line.c_str() + 6, nullptr, 10) << 10;
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double ReadAndDigest(const std::string& name) {
  const auto start = Clock_t::now();
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  std::vector<uint8_t> block(0x10000);
  MD5Context_t context;
  ssize_t n;
  while ((n = read(fd, block.data(), block.size())) > 0) context.Update(block.data(), size_t(n));
  close(fd);
  volatile uint8_t sink = context.GetDigest().m_Digest[0];
  (void)sink;
  return std::chrono::duration<double>(Clock_t::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
  const uint32_t entries = argc > 1 ? uint32_t(strtoul(argv[1], nullptr, 10)) : 1000000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
  const fs::path folder = base / ("hash-index-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string file = (folder / "RDBHashIndex.bin").string();
  {
    const std::string bytes = IndexBytes(entries);
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    printf("%u entries, %.1f MiB\n", entries, double(bytes.size()) / (1 << 20));
  }
  // Clean pages in the page cache for both sides alike.
  {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
      perror("fsync");
      return 1;
    }
    close(fd);
    ReadAndDigest(file);
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    printf("load average: %s\n", line.c_str());
  }

  std::vector<double> plain, update, ratios;
  uint64_t peak = 0, before = 0, inMemory = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(folder / "db");
    fs::create_directories(folder / "db");
    double r, u, load;
    {
      LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String((folder / "db/").string().c_str()), 0, nullptr);
      Local_c local(entries);
      IndexUpdateStats_t stats;
      if (!source.UpdateIndicesFromGenerator(local, entries, true, stats)) {
        fprintf(stderr, "could not build the local index\n");
        return 1;
      }
      r = ReadAndDigest(file);
      before = CurrentRss();
      ResetPeakRss();
      const auto start = Clock_t::now();
      RDBHashIndex_c index;
      if (!index.LoadFromFile(file.c_str())) {
        fprintf(stderr, "the load failed\n");
        return 1;
      }
      load = std::chrono::duration<double>(Clock_t::now() - start).count();
      if (!source.UpdateIndicesFromHashIndex(index)) {
        fprintf(stderr, "the update failed\n");
        return 1;
      }
      u = std::chrono::duration<double>(Clock_t::now() - start).count();
      peak = PeakRss();
      if (!CheckUpdated(source, entries)) return 1;
      inMemory = uint64_t(entries) *
                 (sizeof(RDBHashEntry_t) + sizeof(RDBIndex_s) + sizeof(RDBLocation) + sizeof(RDBLocalHash));
      // The source's destructor would save the index; the benchmark does not measure that.
      source.ResetIndices(0, false);
    }
    printf(
        "round %d: read+MD5 %.3f s, LoadFromFile %.3f s + UpdateIndicesFromHashIndex %.3f s = %.3f s, ratio %.2f, "
        "peak %.1f MiB (%.2f of the indexes)\n",
        round + 1, r, load, u - load, u, u / r, double(peak) / (1 << 20), double(peak) / double(inMemory));
    plain.push_back(r);
    update.push_back(u);
    ratios.push_back(u / r);
  }
  // What first touching that much fresh memory costs on this machine.
  const auto start = Clock_t::now();
  std::vector<uint8_t>* fresh = new std::vector<uint8_t>(size_t(inMemory), uint8_t(1));
  const double touch = std::chrono::duration<double>(Clock_t::now() - start).count();
  volatile uint8_t sink = (*fresh)[fresh->size() / 2];
  (void)sink;
  delete fresh;
  fs::remove_all(folder);
  printf("first touch of %.1f MiB of fresh memory: %.3f s\n", double(inMemory) / (1 << 20), touch);
  printf("median of %d paired rounds: ratio update / read+MD5 %.2f (read+MD5 %.3f s, update %.3f s)\n", rounds,
         Median(ratios), Median(plain), Median(update));
  printf(
      "memory: indexes in memory %.1f MiB, resident before the update %.1f MiB, peak during it %.1f MiB, "
      "peak / indexes %.2f\n",
      double(inMemory) / (1 << 20), double(before) / (1 << 20), double(peak) / (1 << 20),
      double(peak) / double(inMemory));
  return 0;
}
