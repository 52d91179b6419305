// Normal scan of an install folder (every listed file hashed) against `md5sum`
// over the same files and against `xargs -P$(nproc) md5sum`, all from the page
// cache, in one run; the scan and the parallel md5sum three times each, taking
// turns. Prints the times and the ratios (best of three). After every scan each
// file must be listed in the tree with the MD5 of its bytes.
//
// Usage: ScanBench [files [total MiB [folder]]]  (default 20000 files, 1024 MiB,
// a fresh folder under $TMPDIR or /tmp, removed afterwards).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

namespace fs = std::filesystem;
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

}  // namespace

int main(int argc, char** argv) {
  const uint32_t nFiles = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const uint64_t nTotal = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const char* pzTmp = std::getenv("TMPDIR");
  const fs::path folder =
      argc > 3 ? fs::path(argv[3])
               : fs::path(pzTmp ? pzTmp : "/tmp") / ("scanbench-" + std::to_string(std::random_device()()));
  if (nFiles == 0) return 2;
  fs::create_directories(folder);

  // Sizes vary around the mean so that the threads' shares differ.
  std::mt19937 random(7);
  const uint64_t nMean = nTotal / nFiles;
  std::vector<testsupport::CFHLNode_s> folders;
  std::vector<std::string> paths;
  std::map<std::string, MD5Digest_t> expected;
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
  PatchThread_c thread;
  FileTree tree;
  tree.SetPatchThread(&thread);
  // Three rounds, each side once per round; the best of each counts.
  double fScan = 0, fSerial = 0, fParallel = 0;
  size_t nHashed = 0;
  const std::string parallel = "xargs -a '" + listFile + "' -n 100 -P" + std::to_string(nCores) + " md5sum > /dev/null";
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock_t::now();
    // No download manager runs: the scan reads and hashes, and queueing the list fails.
    tree.InitNormal(String((folder / "FileHashes").string()), String("00000000000000000000000000000000"));
    const double fThisScan = Seconds(start);
    nHashed = tree.GetByDigest().size();
    if (!CheckDigests(tree, expected)) return 1;
    const double fThisParallel = TimeCommand(parallel);
    printf("round %d: normal scan %.3f s, xargs -P%u md5sum %.3f s, ratio %.2f\n", round + 1, fThisScan, nCores,
           fThisParallel, fThisScan / fThisParallel);
    fScan = round == 0 ? fThisScan : std::min(fScan, fThisScan);
    fParallel = round == 0 ? fThisParallel : std::min(fParallel, fThisParallel);
  }
  fSerial = TimeCommand("xargs -a '" + listFile + "' -n 100 md5sum > /dev/null");
  JobManager_c::GetInstance().Shutdown();

  printf("files %u, %.0f MiB, %u cores, %zu distinct digests, MD5 path %s\n", nFiles,
         static_cast<double>(nTotal) / (1 << 20), nCores, nHashed,
         MD5MultiBuffer_c::GetPathName(MD5MultiBuffer_c::GetPath()));
  printf("normal scan        %8.3f s  (best of 3)\n", fScan);
  printf("md5sum             %8.3f s  ratio scan/md5sum          %.2f\n", fSerial, fScan / fSerial);
  printf("xargs -P%-2u md5sum  %8.3f s  ratio scan/parallel md5sum %.2f  (best of 3)\n", nCores, fParallel,
         fScan / fParallel);
  if (argc <= 3) fs::remove_all(folder);
  return 0;
}
