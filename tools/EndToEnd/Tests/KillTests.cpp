// The update manager killed (SIGKILL) at seeded random instants of a first
// install, each kill followed by a whole run: the database must end complete and
// loadable every time. The instants are split into shards that ctest runs side by
// side. A kill loses only what was still on its way to the database: the next
// start gives the index back the copies stored since its last save. Each shard
// prints the bytes its runs fetched again of those already stored (copies whole
// in the data files) at the kills and holds them under 5%, and holds the data
// files left to one more than the index uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tools/EndToEnd/EndToEnd.h"

using namespace endtoend;

namespace {

constexpr uint32_t k_nSeed = 20261215;
constexpr int k_nShards = 10;
constexpr int k_nKillsPerShard = 5;  // 50 in all
constexpr int k_nResources = 300;

// A few hundred resources of 2 to 20 KB (about 3 MiB), some compressed, in two bundles.
std::string KillScenario() {
  std::mt19937 random(k_nSeed);
  std::string text =
      "patch-version 1.0.0\nfolder Demo\nclient Halvane.exe file ${GAME}\nclient Readme.txt text Kill test.\\n\n";
  std::string base = "bundle Base mandatory", extra = "bundle Extra";
  for (int i = 1; i <= k_nResources; ++i) {
    const unsigned size = 2000 + unsigned(random() % 18000);
    const char* compress = i % 5 == 0 ? "compress=zlib " : "";
    const std::string source =
        i % 5 == 0 ? "repeat " + std::to_string(size) : "random " + std::to_string(size) + " " + std::to_string(i);
    text += "resource 10:" + std::to_string(i) + " " + compress + source + "\n";
    (i % 3 == 0 ? extra : base) += " 10:" + std::to_string(i);
  }
  return text + base + "\n" + extra + "\nbundle-group Everything default Extra\n";
}

// Paths of resources whose whole body was sent.
std::map<std::string, uint64_t> CompletedResources(const testsupport::HttpRequestLog_c& log) {
  std::map<std::string, uint64_t> done;
  for (const testsupport::HttpRequest_s& r : log.Requests())
    if (r.path.rfind("/rdb/res/", 0) == 0 && r.status == 200 && r.finished) done[r.path] = r.bodyBytesSent;
  return done;
}

std::string ResourcePath(const std::string& md5) {
  return "/rdb/res/" + md5.substr(0, 2) + "/" + md5.substr(2, 1) + "/" + md5.substr(3);
}

// Paths of the resources with a whole, current copy in the database's data files.
std::set<std::string> StoredResources(const std::string& install, const Expected_s& expected) {
  std::set<std::string> stored;
  for (const auto& [key, md5] : CopiesInDataFiles(install)) {
    const ExpectedResource_s* r = expected.Find(key);
    if (r != nullptr && r->m_eKind == ExpectedResource_s::Kind_e::Current && r->m_sMd5 == md5)
      stored.insert(ResourcePath(md5));
  }
  return stored;
}

// The data files the index names for its stored copies.
size_t DataFilesUsed(const std::string& install) {
  Database_s db;
  std::string error;
  std::set<uint32_t> files;
  if (ReadDatabase(install, db, error))
    for (const auto& [key, r] : db.m_Resources)
      if (r.m_bStored) files.insert(r.m_nDataFile);
  return files.size();
}

const char k_DownloadPhase[] = "Status: Patching resource database...";

// The data files in the install's database: their number and bytes on disk.
std::pair<int, uint64_t> DataFiles(const std::string& install) {
  std::pair<int, uint64_t> found{0, 0};
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(install + "/RDB", error))
    if (e.is_regular_file() && e.path().extension() == ".rdbdata") {
      ++found.first;
      found.second += e.file_size(error);
    }
  return found;
}

class EndToEndKill : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(EndToEndKill, KilledAtRandomInstantsThenCompletedByTheNextRun) {
  const int shard = GetParam();
  Harness_c h;
  std::string error;
  ASSERT_TRUE(h.Generate(KillScenario(), error)) << error;

  // A calibration run: how long the run takes before and during the resource downloads.
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Child_c> calibration = h.Start();
  ASSERT_TRUE(calibration);
  ASSERT_TRUE(calibration->WaitForLog(k_DownloadPhase, 180s)) << calibration->Log();
  const auto downloads = std::chrono::steady_clock::now();
  ASSERT_TRUE(calibration->Wait(180s)) << calibration->Log();
  ASSERT_TRUE(calibration->ExitedCleanly()) << calibration->Log();
  const auto end = std::chrono::steady_clock::now();
  {
    const CheckReport_s report = CheckInstall(h.Install(), h.Expected());
    ASSERT_TRUE(report.Ok()) << report.Summary();
  }
  const double before = std::chrono::duration<double>(downloads - start).count();
  const double during = std::chrono::duration<double>(end - downloads).count();

  std::mt19937 random(k_nSeed + uint32_t(shard));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  uint64_t fetchedAgain = 0, fetchedInAll = 0, fetchedBeforeKills = 0, storedBeforeKills = 0;
  int endedBeforeKill = 0, dataFilesMost = 0;
  uint64_t dataFileBytesMost = 0;
  for (int kill = 0; kill < k_nKillsPerShard; ++kill) {
    // Most instants fall into the downloads, where the database is written.
    const bool inDownloads = unit(random) < 0.8;
    const double at = unit(random) * (inDownloads ? during : before);
    SCOPED_TRACE("kill " + std::to_string(kill) + (inDownloads ? " in the downloads at +" : " at ") +
                 std::to_string(at) + " s");
    ASSERT_TRUE(h.ResetInstall());
    h.Requests().Clear();

    std::unique_ptr<Child_c> child = h.Start();
    ASSERT_TRUE(child);
    if (inDownloads && !child->WaitForLog(k_DownloadPhase, 180s)) FAIL() << child->Log();
    if (child->Wait(std::chrono::milliseconds(int64_t(at * 1000)))) ++endedBeforeKill;
    child->Kill();
    ASSERT_TRUE(child->Ended());
    const std::map<std::string, uint64_t> completed = CompletedResources(h.Requests());
    const std::set<std::string> stored = StoredResources(h.Install(), h.Expected());
    for (const auto& [path, bytes] : completed) {
      fetchedBeforeKills += bytes;
      if (stored.count(path) != 0) storedBeforeKills += bytes;
    }

    h.Requests().Clear();
    std::string log;
    ASSERT_TRUE(h.RunToEnd(log)) << log;
    const CheckReport_s report = CheckInstall(h.Install(), h.Expected());
    EXPECT_TRUE(report.Ok()) << report.Summary() << "\n" << log;
    EXPECT_TRUE(report.m_bIndexLoaded);
    for (const auto& [path, bytes] : CompletedResources(h.Requests())) {
      fetchedInAll += bytes;
      if (stored.count(path) != 0) fetchedAgain += bytes;
    }
    const std::pair<int, uint64_t> files = DataFiles(h.Install());
    EXPECT_LE(size_t(files.first), DataFilesUsed(h.Install()) + 1);
    dataFilesMost = std::max(dataFilesMost, files.first);
    dataFileBytesMost = std::max(dataFileBytesMost, files.second);
    if (HasFailure()) break;
  }
  printf(
      "Kill shard %d: %d kills (%d runs had ended before), %llu resource bytes fetched again of %llu fetched after "
      "the kills\n",
      shard, k_nKillsPerShard, endedBeforeKill, static_cast<unsigned long long>(fetchedAgain),
      static_cast<unsigned long long>(fetchedInAll));
  const double share = storedBeforeKills == 0 ? 0.0 : double(fetchedAgain) / double(storedBeforeKills);
  printf(
      "Kill shard %d: fetched again %.2f%% of the %llu resource bytes stored before the kills (%llu sent in full); "
      "at most %d data files (%llu bytes) left in the database\n",
      shard, share * 100.0, static_cast<unsigned long long>(storedBeforeKills),
      static_cast<unsigned long long>(fetchedBeforeKills), dataFilesMost,
      static_cast<unsigned long long>(dataFileBytesMost));
  // The next start recovers the copies stored since the last index save.
  EXPECT_LT(share, 0.05);
  RecordProperty("fetched_again", std::to_string(fetchedAgain));
  RecordProperty("stored_before_kills", std::to_string(storedBeforeKills));
  RecordProperty("data_files", std::to_string(dataFilesMost));
}

INSTANTIATE_TEST_SUITE_P(Shards, EndToEndKill, ::testing::Range(0, k_nShards));
