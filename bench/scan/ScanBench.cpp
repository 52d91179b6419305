// Normal scan of an install folder (every listed file hashed) against reading the
// same files whole, each thread with one buffer it reuses (open, pread, close; as
// many threads as the scan's job manager has), against `md5sum` over them and
// against `xargs -P$(nproc) md5sum`, all from the page cache, in one run. Rounds
// (default 5) take turns in the order of the scan and the plain read; each prints
// its times and ratios (md5sum and xargs -P run in every round too), the end the
// median times and the medians of the rounds' ratios with their range. After every scan each file must be listed in the
// tree with the MD5 of its bytes, and every plain read must have read all the bytes.
//
// Usage: ScanBench [files [total MiB [folder [rounds]]]]  (default 20000 files,
// 1024 MiB, a fresh folder under $TMPDIR or /tmp, removed afterwards, 5 rounds).
// VK_BENCH_SCAN_ONLY=1 runs the scans alone (for a profile of the scan).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/MD5MultiBuffer.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "TestSupport/CFHLFixture.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/FileScan/FileTree.h"
#include "UpdateManager/PatchThread/PatchThread.h"
#include "bench/support/Rounds.h"

namespace fs = std::filesystem;
using benchsupport::Median;
using Clock_t = std::chrono::steady_clock;

namespace {

constexpr uint32_t k_nFilesPerFolder = 100;

double Seconds(Clock_t::time_point start) { return std::chrono::duration<double>(Clock_t::now() - start).count(); }

double TimeCommand(const std::string& command) {
  const auto start = Clock_t::now();
  if (std::system(command.c_str()) != 0) fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(start);
}

// Every file of the scanned tree has the digest of its bytes, and every written file is there.
bool CheckDigests(FileTree& tree, const std::map<std::string, MD5Digest_t>& expected) {
  size_t checked = 0;
  for (const FileEntry_s* folder : tree.GetRoot().m_cChildren) {
    for (const FileEntry_s* file : folder->m_cChildren) {
      if (file->IsDirectory()) continue;
      const std::string name = folder->m_sName.AsStdString() + "/" + file->m_sName.AsStdString();
      const auto at = expected.find(name);
      if (at == expected.end() || at->second != file->m_LocalDigest) {
        fprintf(stderr, "%s: not scanned or with the wrong digest\n", name.c_str());
        return false;
      }
      ++checked;
    }
  }
  if (checked != expected.size()) {
    fprintf(stderr, "%zu files scanned, %zu written\n", checked, expected.size());
    return false;
  }
  return true;
}

// Reads every file whole on `nThreads` threads, each with one buffer it reuses; the bytes read.
uint64_t ReadAll(const std::vector<std::string>& paths, unsigned nThreads, size_t nBuffer) {
  std::atomic<size_t> nNext{0};
  std::atomic<uint64_t> nBytes{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < nThreads; ++t)
    threads.emplace_back([&] {
      std::unique_ptr<char[]> buffer(new char[nBuffer]);
      uint64_t nMine = 0;
      for (size_t i; (i = nNext.fetch_add(1)) < paths.size();) {
        const int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (off_t at = 0;;) {
          const ssize_t n = pread(fd, buffer.get(), nBuffer, at);
          if (n <= 0) break;
          at += n;
          nMine += static_cast<uint64_t>(n);
        }
        close(fd);
      }
      nBytes += nMine;
    });
  for (std::thread& thread : threads) thread.join();
  return nBytes.load();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t nFiles = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const uint64_t nTotal = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const char* pzTmp = std::getenv("TMPDIR");
  const fs::path folder =
      argc > 3 ? fs::path(argv[3])
               : fs::path(pzTmp ? pzTmp : "/tmp") / ("scanbench-" + std::to_string(std::random_device()()));
  const int nRounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const char* pzScanOnly = std::getenv("VK_BENCH_SCAN_ONLY");
  const bool bScanOnly = pzScanOnly && std::string(pzScanOnly) == "1";
  if (nFiles == 0 || nRounds <= 0) return 2;
  fs::create_directories(folder);

  // Sizes vary around the mean so that the threads' shares differ.
  std::mt19937 random(7);
  const uint64_t nMean = nTotal / nFiles;
  std::vector<testsupport::CFHLNode_s> folders;
  std::vector<std::string> paths;
  std::map<std::string, MD5Digest_t> expected;
  uint64_t nWritten = 0;
  std::string block(1 << 20, '\0');
  for (char& c : block) c = static_cast<char>(random());
  for (uint32_t i = 0; i < nFiles; ++i) {
    if (i % k_nFilesPerFolder == 0)
      folders.push_back(testsupport::CFHLNode_s::Dir("d" + std::to_string(i / k_nFilesPerFolder), {}));
    const uint64_t nSize = std::uniform_int_distribution<uint64_t>(nMean / 2, nMean + nMean / 2)(random);
    const std::string name = "f" + std::to_string(i) + ".dat";
    const fs::path path = folder / folders.back().m_sName / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    MD5Context_t digest;
    for (uint64_t left = nSize; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() - (i % 4096)));
      out.write(block.data() + (i % 4096), static_cast<std::streamsize>(n));
      digest.Update(block.data() + (i % 4096), n);
      left -= n;
    }
    expected[folders.back().m_sName + "/" + name] = digest.GetDigest();
    nWritten += nSize;
    folders.back().m_Children.push_back(testsupport::CFHLNode_s::File(name, static_cast<uint32_t>(nSize), {}));
    paths.push_back(path.string());
  }
  testsupport::CFHLFixture_s list;
  list.m_Root = folders;
  testsupport::WriteFile((folder / "FileHashes").string(), list.Bytes());
  const std::string listFile = (folder / "paths.txt").string();
  {
    std::ofstream out(listFile);
    for (const std::string& p : paths) out << p << '\n';
  }
  const unsigned nCores = std::max(1u, std::thread::hardware_concurrency());
  // Warms the page cache.
  TimeCommand("xargs -a '" + listFile + "' -n 100 cat > /dev/null");

  JobManager_c::GetInstance().Init(0);
  // The scan's threads: the job manager's and the caller's.
  const unsigned nThreads = static_cast<unsigned>(std::max(1, JobManager_c::GetNumThreads(e_AnyThread)));
  // The largest file fits the reader's buffer whole.
  const size_t nBuffer = static_cast<size_t>(nMean + nMean / 2 + 1);
  PatchThread_c thread;
  FileTree tree;
  tree.SetPatchThread(&thread);
  // Per round: scan, plain read, parallel and serial md5sum; ratios within a round.
  std::vector<double> scans, reads, parallels, serials, ratios, parallelRatios, serialRatios;
  size_t nHashed = 0;
  const std::string parallel = "xargs -a '" + listFile + "' -n 100 -P" + std::to_string(nCores) + " md5sum > /dev/null";
  const std::string serial = "xargs -a '" + listFile + "' -n 100 md5sum > /dev/null";
  for (int round = 0; bScanOnly && round < nRounds; ++round) {
    const auto start = Clock_t::now();
    tree.InitNormal(String((folder / "FileHashes").string()), String("00000000000000000000000000000000"));
    printf("round %d: normal scan %.3f s\n", round + 1, Seconds(start));
    if (!CheckDigests(tree, expected)) return 1;
  }
  for (int round = 0; !bScanOnly && round < nRounds; ++round) {
    double fThisScan = 0, fThisRead = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        const auto start = Clock_t::now();
        // No download manager runs: the scan reads and hashes, and queueing the list fails.
        tree.InitNormal(String((folder / "FileHashes").string()), String("00000000000000000000000000000000"));
        fThisScan = Seconds(start);
        nHashed = tree.GetByDigest().size();
        if (!CheckDigests(tree, expected)) return 1;
      } else {
        const auto start = Clock_t::now();
        const uint64_t nRead = ReadAll(paths, nThreads, nBuffer);
        fThisRead = Seconds(start);
        if (nRead != nWritten) {
          fprintf(stderr, "read %llu bytes of %llu\n", static_cast<unsigned long long>(nRead),
                  static_cast<unsigned long long>(nWritten));
          return 1;
        }
      }
    }
    const double fThisParallel = TimeCommand(parallel);
    const double fThisSerial = TimeCommand(serial);
    printf(
        "round %d (%s first): normal scan %.3f s, plain read %.3f s, ratio %.2f; xargs -P%u md5sum %.3f s, "
        "ratio %.2f; md5sum %.3f s, ratio %.2f\n",
        round + 1, round % 2 == 0 ? "scan" : "read", fThisScan, fThisRead, fThisScan / fThisRead, nCores, fThisParallel,
        fThisScan / fThisParallel, fThisSerial, fThisScan / fThisSerial);
    scans.push_back(fThisScan);
    reads.push_back(fThisRead);
    parallels.push_back(fThisParallel);
    serials.push_back(fThisSerial);
    ratios.push_back(fThisScan / fThisRead);
    parallelRatios.push_back(fThisScan / fThisParallel);
    serialRatios.push_back(fThisScan / fThisSerial);
  }
  if (bScanOnly) {
    JobManager_c::GetInstance().Shutdown();
    if (argc <= 3) fs::remove_all(folder);
    return 0;
  }
  JobManager_c::GetInstance().Shutdown();
  printf("files %u, %.0f MiB, %u cores, %u scan threads, %zu distinct digests, MD5 path %s\n", nFiles,
         static_cast<double>(nWritten) / (1 << 20), nCores, nThreads, nHashed,
         MD5MultiBuffer_c::GetPathName(MD5MultiBuffer_c::GetPath()));
  // Medians of the rounds; each ratio is taken within its round, then its median given.
  printf("normal scan        %8.3f s  (median of %d)\n", Median(scans), nRounds);
  printf("plain read         %8.3f s  (median of %d; %u threads, one reused buffer each)\n", Median(reads), nRounds,
         nThreads);
  printf("md5sum             %8.3f s\n", Median(serials));
  printf("xargs -P%-2u md5sum  %8.3f s\n", nCores, Median(parallels));
  const std::pair<const char*, const std::vector<double>*> named[] = {
      {"scan / plain read", &ratios}, {"scan / md5sum", &serialRatios}, {"scan / parallel md5sum", &parallelRatios}};
  for (const auto& [name, values] : named)
    printf("Median ratio %s: %.2f (rounds %.2f to %.2f)\n", name, Median(*values), benchsupport::Smallest(*values),
           benchsupport::Largest(*values));
  if (argc <= 3) fs::remove_all(folder);
  return 0;
}
