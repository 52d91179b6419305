// The update manager killed (SIGKILL) at seeded random instants of a first
// install and of an upgrade (whose patched copies go into space the old ones
// freed), each kill followed by a whole run: the database must end complete and
// loadable every time. The instants come in seeded series, each split into shards
// that ctest runs side by side. A kill loses only what was still on its way to the
// database: the next start gives the index back the copies stored since its last
// save. Each shard prints the bytes its runs fetched again of those already stored
// (copies whole in the data files) at the kills and holds them under 5%, and holds
// the data files left to one more than the index uses. After each kill the index is
// rebuilt from a copy of the data files alone: it finds every copy the saved
// index names; and every slot the saved index names holds its entry. An upgrade
// goes on with its patches after a kill: a resource with a patch is never fetched
// whole. VK_KILL_SEED (a number) moves every series to other instants, for long
// series run by hand.
//
// An upgrade interrupted after a few patches (closed, crashed, killed, ended in
// 116) is completed by the next start with the patches left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "tools/EndToEnd/EndToEnd.h"

using namespace endtoend;

namespace {

constexpr uint32_t k_nSeed = 20261215;
constexpr int k_nSeries = 10;
constexpr int k_nUpgradeSeries = 6;   // 30 kills
constexpr int k_nKillsPerSeries = 5;  // 50 in all
// Each series runs as shards of at most this many kills (each shard calibrates first).
constexpr int k_nKillsPerShard = 3;
constexpr int k_nShardsPerSeries = (k_nKillsPerSeries + k_nKillsPerShard - 1) / k_nKillsPerShard;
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

// The two levels of an upgrade scenario: the client files and the previous version.
std::string UpgradeHeader() {
  return "patch-version 1.1.0\nfolder Demo\nprevious-version 1.0.0 index=diff\n"
         "old-client Halvane.exe file ${GAME}\nold-client Readme.txt text Kill test.\\n\n"
         "client Halvane.exe file ${GAME}\nclient Readme.txt text Kill test, second level.\\n\n";
}

// An installed level of a few hundred resources upgraded: a third unchanged, a
// third patched, some changed without a patch, some dropped (their space is
// reused) and some new.
std::string UpgradeKillScenario() {
  std::mt19937 random(k_nSeed + 1);
  std::string text = UpgradeHeader();
  std::string base = "bundle Base mandatory";
  for (int i = 1; i <= k_nResources; ++i) {
    const unsigned size = 2000 + unsigned(random() % 18000);
    const std::string id = "10:" + std::to_string(i);
    const std::string old = "random " + std::to_string(size) + " " + std::to_string(i);
    switch (i % 6) {
      case 0:  // dropped
        text += "old-resource " + id + " " + old + "\n";
        continue;
      case 1:
      case 2:  // unchanged
        text += "old-resource " + id + " " + old + "\nresource " + id + " " + old + "\n";
        break;
      case 3:
      case 4: {  // patched: grown or shrunk a little
        const unsigned delta = 100 + unsigned(random() % 600);
        text += "old-resource " + id + " " + old + "\nresource " + id + " random " +
                std::to_string(i % 6 == 3 ? size + delta : size - delta) + " " + std::to_string(i) + "\n";
        break;
      }
      default:  // changed without a patch
        text += "old-resource " + id + " patch=no " + old + "\nresource " + id + " random " +
                std::to_string(1000 + random() % 8000) + " " + std::to_string(i + 1000) + "\n";
    }
    base += " " + id;
  }
  for (int i = k_nResources + 1; i <= k_nResources + k_nResources / 10; ++i) {  // new
    text += "resource 10:" + std::to_string(i) + " random " + std::to_string(1000 + random() % 8000) + " " +
            std::to_string(i) + "\n";
    base += " 10:" + std::to_string(i);
  }
  return text + base + "\n";
}

// The seed of a series: `base`, moved by VK_KILL_SEED when it is set.
uint32_t SeriesSeed(uint32_t base) {
  const char* knob = std::getenv("VK_KILL_SEED");
  return knob == nullptr ? base : base + 7919u * uint32_t(std::strtoul(knob, nullptr, 10));
}

// An installed level upgraded: `patched` resources changed by a patch, `added`
// new ones and a few unchanged, in one bundle.
std::string InterruptedUpgradeScenario(int patched, int added) {
  std::mt19937 random(k_nSeed + 2);
  std::string text = UpgradeHeader();
  std::string base = "bundle Base mandatory";
  const int unchanged = patched / 4;
  for (int i = 1; i <= unchanged + patched + added; ++i) {
    const unsigned size = 8000 + unsigned(random() % 16000);
    const std::string id = "10:" + std::to_string(i), seed = " " + std::to_string(i);
    const std::string old = "random " + std::to_string(size) + seed;
    if (i <= unchanged)
      text += "old-resource " + id + " " + old + "\nresource " + id + " " + old + "\n";
    else if (i <= unchanged + patched)
      text += "old-resource " + id + " " + old + "\nresource " + id + " random " +
              std::to_string(size + 100 + random() % 600) + seed + "\n";
    else
      text += "resource " + id + " " + old + "\n";
    base += " " + id;
  }
  return text + base + "\n";
}

// The MD5 of the copy a resource or patch path brings, or empty for another path.
std::string CopyFetchedBy(const std::string& path) {
  for (const char* prefix : {"/rdb/res/", "/rdb/resdiff/"}) {
    const std::string p = prefix;
    if (path.rfind(p, 0) != 0 || path.size() < p.size() + 34) continue;
    const std::string rest = path.substr(p.size());  // xx/x/<29 digits>[-<old>]
    return rest.substr(0, 2) + rest.substr(3, 1) + rest.substr(5, 29);
  }
  return std::string();
}

// Resource and patch paths whose whole body was sent.
std::map<std::string, uint64_t> CompletedResources(const testsupport::HttpRequestLog_c& log) {
  std::map<std::string, uint64_t> done;
  for (const testsupport::HttpRequest_s& r : log.Requests())
    if (!CopyFetchedBy(r.path).empty() && r.status == 200 && r.finished) done[r.path] = r.bodyBytesSent;
  return done;
}

// MD5s of the copies the server has a patch to (the patch paths' first digest).
std::set<std::string> PatchedCopies(const std::string& serverTree) {
  std::set<std::string> patched;
  std::error_code error;
  const std::filesystem::path root = serverTree + "/rdb/resdiff";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, error))
    if (e.is_regular_file())
      patched.insert(CopyFetchedBy("/rdb/resdiff/" + e.path().lexically_relative(root).string()));
  return patched;
}

// Resource paths completed whole for a copy the server has a patch to.
size_t WholeWithAPatch(const testsupport::HttpRequestLog_c& log, const std::set<std::string>& patched) {
  size_t whole = 0;
  for (const auto& [path, bytes] : CompletedResources(log))
    if (path.rfind("/rdb/res/", 0) == 0 && patched.count(CopyFetchedBy(path)) != 0) ++whole;
  return whole;
}

size_t CompletedWithPrefix(const testsupport::HttpRequestLog_c& log, const std::string& prefix) {
  size_t count = 0;
  for (const auto& [path, bytes] : CompletedResources(log)) count += path.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// The entries of the saved index (read without the start's recovery) whose slot
// header names another resource or another size: the index names bytes that are
// no longer its entry's.
uint32_t EntriesNotInTheirSlot(const std::string& install) {
  std::error_code error;
  if (!std::filesystem::exists(install + "/RDB/le.idx", error)) return 0;
  LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String((install + "/RDB/").c_str()), 0, nullptr);
  source.ClearFlags(RDBSOURCEFLAG_Writeable);
  if (!source.Initialise(false)) return 0;
  const RDBIndexTable_c& table = source.GetIndexTable();
  std::map<uint8_t, std::ifstream> files;
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < table.Locations().Size(); ++i) {
    const RDBLocation& l = table.Locations()[i];
    if (l.m_nRDBFile >= RDBLOCATIONFILEINDEX_FirstSpecial || l.m_nOffset < 16) continue;
    std::ifstream& file = files[l.m_nRDBFile];
    if (!file.is_open()) {
      char name[32];
      std::snprintf(name, sizeof name, "/RDB/%02u.rdbdata", unsigned(l.m_nRDBFile));
      file.open(install + name, std::ios::binary);
    }
    uint8_t header[16] = {};
    file.clear();
    file.seekg(std::streamoff(l.m_nOffset - 16));
    file.read(reinterpret_cast<char*>(header), sizeof header);
    const auto field = [&](int n) {
      return uint32_t(header[4 * n]) | uint32_t(header[4 * n + 1]) << 8 | uint32_t(header[4 * n + 2]) << 16 |
             uint32_t(header[4 * n + 3]) << 24;
    };
    const RDBIndex_s& key = table.Indices()[i];
    if (!file || field(0) != key.m_nType || field(1) != key.m_nInstance || field(2) != l.m_nSize) {
      ++wrong;
      ADD_FAILURE() << "entry " << key.m_nType << ":" << key.m_nInstance << " slot header names " << field(0) << ":"
                    << field(1) << " size " << field(2);
    }
  }
  return wrong;
}

// MD5s of the current bytes whole in the database's data files for every
// resource that has them (resources with equal bytes share one path).
std::set<std::string> StoredResources(const std::string& install, const Expected_s& expected) {
  std::set<ResourceKey_t> storedKeys;
  for (const auto& [key, md5] : CopiesInDataFiles(install)) {
    const ExpectedResource_s* r = expected.Find(key);
    if (r != nullptr && r->m_eKind == ExpectedResource_s::Kind_e::Current && r->m_sMd5 == md5) storedKeys.insert(key);
  }
  std::set<std::string> stored, partly;
  for (const ExpectedResource_s& r : expected.m_Resources)
    if (r.m_eKind == ExpectedResource_s::Kind_e::Current)
      (storedKeys.count(r.m_Key) ? stored : partly).insert(r.m_sMd5);
  for (const std::string& md5 : partly) stored.erase(md5);
  return stored;
}

// Rebuilds the index of a copy of `install`'s database from its data files alone
// (with the hash index) and expects every copy the saved index names with the
// bytes the hash index lists found again.
void ExpectRebuildFindsTheNamedCopies(const std::string& install, const std::string& scratch) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(install + "/RDB/le.idx", error)) return;  // killed before the first save
  fs::remove_all(scratch, error);
  fs::create_directories(scratch, error);
  fs::copy(install + "/RDB", scratch + "/RDB", fs::copy_options::recursive, error);
  ASSERT_FALSE(error) << error.message();
  Database_s saved;
  std::string reason;
  if (!ReadDatabase(scratch, saved, reason)) return;  // killed before the first save
  RDBHashIndex_c hashIndex;
  const bool listed = hashIndex.LoadFromFile((scratch + "/RDB/RDBHashIndex.bin").c_str());
  // The copies the rebuild must find: those the saved index names with the bytes
  // the hash index lists (an upgrade's old bytes are not the rebuild's to find).
  std::map<ResourceKey_t, std::string> named;
  for (const auto& [key, r] : saved.m_Resources) {
    const RDBHashEntry_t* entry = listed ? hashIndex.FindEntry(key.first, key.second) : nullptr;
    std::string hash = entry != nullptr ? entry->m_Hash.ToHexString().GetStdString() : std::string();
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (r.m_bStored && r.m_bReadable && (!listed || hash == r.m_sMd5)) named[key] = r.m_sMd5;
  }
  if (named.empty()) return;  // nothing stored yet: the rebuild would find an empty database
  fs::remove(scratch + "/RDB/le.idx", error);
  {
    LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String((scratch + "/RDB/").c_str()), 0, nullptr);
    source.Initialise(false);  // no index: nothing loads
    ASSERT_TRUE(source.RebuildIndex(false, nullptr, nullptr));
  }
  Database_s rebuilt;
  ASSERT_TRUE(ReadDatabase(scratch, rebuilt, reason)) << reason;
  uint32_t missing = 0;
  for (const auto& [key, md5] : named) {
    const auto found = rebuilt.m_Resources.find(key);
    if (found == rebuilt.m_Resources.end() || !found->second.m_bStored || found->second.m_sMd5 != md5) {
      ++missing;
      ADD_FAILURE() << "the rebuild lost " << key.first << ":" << key.second;
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << named.size() << " copies the saved index names";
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

// Runs the kills of one shard of `scenario`'s series; `seed` varies the instants.
void KillSeries(const std::string& scenario, uint32_t seed, int shard) {
  const int series = shard / k_nShardsPerSeries;
  const int firstKill = shard % k_nShardsPerSeries * k_nKillsPerShard;
  const int endKill = std::min(firstKill + k_nKillsPerShard, k_nKillsPerSeries);
  Harness_c h;
  std::string error;
  ASSERT_TRUE(h.Generate(scenario, error)) << error;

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

  std::mt19937 random(seed + uint32_t(series));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  uint64_t fetchedAgain = 0, fetchedInAll = 0, fetchedBeforeKills = 0, storedBeforeKills = 0;
  int endedBeforeKill = 0, dataFilesMost = 0, inconsistent = 0, patchedAfterRecovery = 0;
  const std::set<std::string> patched = PatchedCopies(h.ServerTree());
  uint64_t dataFileBytesMost = 0;
  for (int kill = 0; kill < endKill; ++kill) {
    // Most instants fall into the downloads, where the database is written.
    const bool inDownloads = unit(random) < 0.8;
    const double at = unit(random) * (inDownloads ? during : before);
    if (kill < firstKill) continue;  // drawn for an earlier shard of the series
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
      if (stored.count(CopyFetchedBy(path)) != 0) storedBeforeKills += bytes;
    }
    const bool patchIndexKept = std::filesystem::exists(h.InstallFile("RDB/RDBDiffIndex.bin"));
    if (EntriesNotInTheirSlot(h.Install()) != 0) ++inconsistent;
    ExpectRebuildFindsTheNamedCopies(h.Install(), h.Root() + "/rebuilt");

    h.Requests().Clear();
    std::string log;
    ASSERT_TRUE(h.RunToEnd(log)) << log;
    // With the patch index kept the run goes on with its patches.
    if (patchIndexKept) {
      EXPECT_EQ(WholeWithAPatch(h.Requests(), patched), 0u) << log;
    }
    if (patchIndexKept && log.find("Recovered ") != std::string::npos &&
        CompletedWithPrefix(h.Requests(), "/rdb/resdiff/") != 0)
      ++patchedAfterRecovery;
    if (EntriesNotInTheirSlot(h.Install()) != 0) ++inconsistent;
    const CheckReport_s report = CheckInstall(h.Install(), h.Expected());
    EXPECT_TRUE(report.Ok()) << report.Summary() << "\n" << log;
    EXPECT_TRUE(report.m_bIndexLoaded);
    for (const auto& [path, bytes] : CompletedResources(h.Requests())) {
      fetchedInAll += bytes;
      if (stored.count(CopyFetchedBy(path)) != 0) fetchedAgain += bytes;
    }
    const std::pair<int, uint64_t> files = DataFiles(h.Install());
    EXPECT_LE(size_t(files.first), DataFilesUsed(h.Install()) + 1);
    dataFilesMost = std::max(dataFilesMost, files.first);
    dataFileBytesMost = std::max(dataFileBytesMost, files.second);
    if (::testing::Test::HasFailure()) break;
  }
  printf(
      "Kill shard %d: kills %d-%d of series %d (%d runs had ended before), %llu resource bytes fetched again of "
      "%llu fetched after the kills\n",
      shard, firstKill, endKill - 1, series, endedBeforeKill, static_cast<unsigned long long>(fetchedAgain),
      static_cast<unsigned long long>(fetchedInAll));
  const double share = storedBeforeKills == 0 ? 0.0 : double(fetchedAgain) / double(storedBeforeKills);
  printf(
      "Kill shard %d: fetched again %.2f%% of the %llu resource bytes stored before the kills (%llu sent in full); "
      "at most %d data files (%llu bytes) left in the database\n",
      shard, share * 100.0, static_cast<unsigned long long>(storedBeforeKills),
      static_cast<unsigned long long>(fetchedBeforeKills), dataFilesMost,
      static_cast<unsigned long long>(dataFileBytesMost));
  printf("Kill shard %d: %d inconsistent indexes; %d runs recovered copies and went on with patches\n", shard,
         inconsistent, patchedAfterRecovery);
  // The next start recovers the copies stored since the last index save.
  EXPECT_LT(share, 0.05);
  EXPECT_EQ(inconsistent, 0);
  ::testing::Test::RecordProperty("inconsistent_indexes", std::to_string(inconsistent));
  ::testing::Test::RecordProperty("fetched_again", std::to_string(fetchedAgain));
  ::testing::Test::RecordProperty("stored_before_kills", std::to_string(storedBeforeKills));
  ::testing::Test::RecordProperty("data_files", std::to_string(dataFilesMost));
}

enum class Interruption_e { Close, Crash, Kill, Fatal116 };

// The files below `folder` of the server tree as the paths they are served at.
std::vector<std::string> ServedPaths(const std::string& serverTree, const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& e : std::filesystem::recursive_directory_iterator(serverTree + folder, error))
    if (e.is_regular_file()) paths.push_back("/" + e.path().lexically_relative(serverTree).string());
  return paths;
}

// An upgrade interrupted once a few patches are in; the next start must complete
// it with the patches left. VK_INTERRUPTED_UPGRADE_FULL=1 gives the scenario of
// 200 patched and 50 new resources (for measurements by hand).
void InterruptedUpgrade(Interruption_e how) {
  const bool full = std::getenv("VK_INTERRUPTED_UPGRADE_FULL") != nullptr;
  Harness_c h;
  std::string error;
  ASSERT_TRUE(h.Generate(InterruptedUpgradeScenario(full ? 200 : 60, full ? 50 : 15), error)) << error;
  const std::set<std::string> patched = PatchedCopies(h.ServerTree());
  std::vector<std::string> slowed = ServedPaths(h.ServerTree(), "/rdb/res");
  for (const std::string& path : ServedPaths(h.ServerTree(), "/rdb/resdiff")) slowed.push_back(path);
  // Slowed so that the interruption comes with most of the work left.
  const auto scriptAll = [&](const testsupport::HttpAction_s& action) {
    for (testsupport::HttpTestServer_c* server : {&h.Primary(), &h.Fallback()})
      for (const std::string& path : slowed) server->ScriptAlways(path, action);
  };
  scriptAll(testsupport::HttpAction_s::Delay(250ms));

  std::unique_ptr<Child_c> child = h.Start();
  ASSERT_TRUE(child);
  ASSERT_TRUE(h.Requests().WaitUntil([&] { return CompletedWithPrefix(h.Requests(), "/rdb/resdiff/") >= 5; }, 120s))
      << child->Log();
  switch (how) {
    case Interruption_e::Close:
      ASSERT_TRUE(child->Close(60s)) << child->Log();
      break;
    case Interruption_e::Crash:
      ASSERT_EQ(kill(child->Pid(), SIGSEGV), 0);
      ASSERT_TRUE(child->Wait(60s)) << child->Log();
      break;
    case Interruption_e::Kill:
      child->Kill();
      break;
    case Interruption_e::Fatal116:
      scriptAll(testsupport::HttpAction_s::Status(500));
      ASSERT_TRUE(child->Wait(120s)) << child->Log();
      EXPECT_EQ(child->Exit().m_nCode, 116) << child->Log();
      break;
  }
  ASSERT_TRUE(child->Ended());
  const size_t patchesBefore = CompletedWithPrefix(h.Requests(), "/rdb/resdiff/");
  ASSERT_LT(patchesBefore, patched.size()) << "the first run ended its patches";
  EXPECT_TRUE(std::filesystem::exists(h.InstallFile("RDB/RDBDiffIndex.bin")));

  for (testsupport::HttpTestServer_c* server : {&h.Primary(), &h.Fallback()}) server->ClearScripts();
  h.Requests().Clear();
  std::string log;
  ASSERT_TRUE(h.RunToEnd(log)) << log;
  const CheckReport_s report = CheckInstall(h.Install(), h.Expected());
  EXPECT_TRUE(report.Ok()) << report.Summary() << "\n" << log;
  const size_t patches = CompletedWithPrefix(h.Requests(), "/rdb/resdiff/");
  const size_t whole = CompletedWithPrefix(h.Requests(), "/rdb/res/");
  EXPECT_GT(patches, 0u) << log;
  EXPECT_EQ(WholeWithAPatch(h.Requests(), patched), 0u) << log;
  EXPECT_FALSE(std::filesystem::exists(h.InstallFile("RDB/RDBDiffIndex.bin")));  // up to date
  printf("Interrupted upgrade: %zu patches before; the next start fetched %llu bytes (%zu patches, %zu whole)\n",
         patchesBefore, static_cast<unsigned long long>(h.BodyBytes("/")), patches, whole);
}

std::string InterruptionName(const ::testing::TestParamInfo<Interruption_e>& info) {
  const char* const names[] = {"Closed", "Crashed", "Killed", "EndedIn116"};
  return names[int(info.param)];
}

class EndToEndInterruptedUpgrade : public ::testing::TestWithParam<Interruption_e> {};
class EndToEndKill : public ::testing::TestWithParam<int> {};
class EndToEndUpgradeKill : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(EndToEndKill, KilledAtRandomInstantsThenCompletedByTheNextRun) {
  KillSeries(KillScenario(), SeriesSeed(k_nSeed), GetParam());
}

// The patched and changed copies of an upgrade go into the space of dropped and
// replaced ones: the next start finds them there as well.
TEST_P(EndToEndUpgradeKill, KilledAtRandomInstantsThenCompletedByTheNextRun) {
  KillSeries(UpgradeKillScenario(), SeriesSeed(k_nSeed + 100), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shards, EndToEndKill, ::testing::Range(0, k_nSeries* k_nShardsPerSeries));
INSTANTIATE_TEST_SUITE_P(Shards, EndToEndUpgradeKill, ::testing::Range(0, k_nUpgradeSeries* k_nShardsPerSeries));

TEST_P(EndToEndInterruptedUpgrade, NextStartGoesOnWithThePatches) { InterruptedUpgrade(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Ways, EndToEndInterruptedUpgrade,
                         ::testing::Values(Interruption_e::Close, Interruption_e::Crash, Interruption_e::Kill,
                                           Interruption_e::Fatal116),
                         InterruptionName);
