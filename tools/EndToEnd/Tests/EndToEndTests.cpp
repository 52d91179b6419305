// Whole patch runs of the update manager, each against content generated for it
// and served by the primary and the fallback test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "CoreResourceDatabase/RDBHashIndex.h"
#include "TestSupport/CFHLFixture.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/PrepatchFixture.h"
#include "TestSupport/TempDir.h"
#include "tools/EndToEnd/EndToEnd.h"

using namespace endtoend;
namespace fs = std::filesystem;

namespace {

// A small game: the game stand-in, two data files, plain and compressed resources in
// two bundles, and one text per language.
const char k_Game[] = R"(patch-version 1.0.0
folder Demo
client Halvane.exe file ${GAME}
client Readme.txt text Halvane test content.\n
client Data/Sample.bin random 20000 11
resource 1:1 text The first resource.
resource 1:2 compress=zlib repeat 50000
resource 1:3 compress=lzma repeat 30000
resource 2:7 random 30000 5
resource 2:8 random 1000 6
resource 3:1 lang=en text English words.
resource 3:2 lang=de text Deutsche Worte.
bundle Base mandatory 1:1 1:2 1:3 2:7
)";

std::string FatalLine(int id) { return "Fatal error " + std::to_string(id) + "\n"; }

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Requests whose path starts with `prefix`.
size_t CountPrefix(const std::vector<std::string>& paths, const std::string& prefix) {
  return size_t(std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return StartsWith(p, prefix); }));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

const ExpectedFile_s* FindFile(const Expected_s& expected, const std::string& path) {
  for (const ExpectedFile_s& f : expected.m_Files)
    if (f.m_sPath == path) return &f;
  return nullptr;
}

class EndToEnd : public ::testing::Test {
 protected:
  void Generate(const std::string& scenario, const std::map<std::string, std::string>& knobs = {}) {
    std::string error;
    ASSERT_TRUE(H().Generate(scenario, error, knobs)) << error;
  }
  // A login-mode run that ends by itself with exit code 0.
  void RunToEnd() {
    std::string log;
    const bool ok = H().RunToEnd(log);
    m_sLog = log;
    ASSERT_TRUE(ok) << log;
  }
  // A run that must reach `text` in its log; then closed by SIGTERM, which must end it cleanly.
  void RunUntil(const std::string& text, const RunOptions_s& options = RunOptions_s()) {
    std::unique_ptr<Child_c> child = H().Start(options);
    ASSERT_TRUE(child);
    const bool seen = child->WaitForLog(text, 180s);
    const bool closed = child->Close(60s);
    m_sLog = child->Log();
    ASSERT_TRUE(seen) << "no '" << text << "' in:\n" << m_sLog;
    ASSERT_TRUE(closed) << m_sLog;
    EXPECT_TRUE(child->ExitedCleanly()) << child->Exit().m_nCode << "\n" << m_sLog;
  }
  // A headless run that stops with fatal error `id`: it must end by itself, with the
  // error's exit status, after logging it.
  void RunToFatal(int id, const RunOptions_s& options = RunOptions_s()) {
    std::string log;
    const bool ok = H().RunToExit(id, log, 180s, options);
    m_sLog = log;
    ASSERT_TRUE(ok) << log;
    ASSERT_NE(m_sLog.find(FatalLine(id)), std::string::npos) << m_sLog;
  }
  // A run that must end by itself with exit status `code` within 180 s; its peak
  // resident memory (VmHWM, read through the run), printed under `name`.
  void RunMeasured(int code, const char* name, uint64_t& o_nPeakMiB) {
    std::unique_ptr<Child_c> child = H().Start();
    ASSERT_TRUE(child);
    const bool ended = child->Wait(180s);
    m_sLog = child->Log();
    ASSERT_TRUE(ended) << m_sLog;
    EXPECT_FALSE(child->Exit().m_bSignaled) << m_sLog;
    EXPECT_EQ(child->Exit().m_nCode, code) << m_sLog;
    o_nPeakMiB = child->PeakMemoryKiB() >> 10;
    std::printf("[ peak     ] %s: %llu MiB\n", name, static_cast<unsigned long long>(o_nPeakMiB));
  }
  void ExpectInstalled(const CheckOptions_s& options = CheckOptions_s()) {
    const CheckReport_s report = CheckInstall(H().Install(), H().Expected(), options);
    EXPECT_TRUE(report.Ok()) << report.Summary() << "\n" << Joined(report.m_Problems) << m_sLog;
  }

  // A fresh harness (new servers, folder and content) for each case of a table.
  void NewHarness() { m_pHarness = std::make_unique<Harness_c>(); }
  Harness_c& H() { return *m_pHarness; }

  std::unique_ptr<Harness_c> m_pHarness = std::make_unique<Harness_c>();
  std::string m_sLog;
};

}  // namespace

TEST_F(EndToEnd, FirstInstallThenAnIdenticalRunFetchesNoContentAgain) {
  Generate(k_Game);
  RunToEnd();
  const Expected_s& x = H().Expected();
  ExpectInstalled();
  EXPECT_NE(m_sLog.find("Status: Client is now up-to-date."), std::string::npos) << m_sLog;

  // Everything came from the primary server, each published file once.
  const std::vector<std::string> first = H().RequestPaths();
  EXPECT_EQ(CountPrefix(first, "/Demo/PatchInfoClient.txt"), 1u);
  EXPECT_EQ(CountPrefix(first, "/Demo/LocalConfig.xml"), 1u);
  EXPECT_EQ(CountPrefix(first, "/rdb/full/" + x.m_sRDBHash), 1u);
  EXPECT_EQ(CountPrefix(first, "/client/"), 4u) << Joined(first);   // the list and three files
  EXPECT_EQ(CountPrefix(first, "/rdb/res/"), 6u) << Joined(first);  // all but the German text
  for (const testsupport::HttpRequest_s& r : H().Requests().Requests()) {
    EXPECT_EQ(r.instance, "primary") << r.path;
    EXPECT_EQ(r.status, 200) << r.path;
  }

  // The game: started once from the install folder with the login values, the
  // client's digest, a launch key and the process-id file.
  ASSERT_EQ(H().GameStarts(), 1);
  const std::vector<std::string> args = H().GameArguments();
  ASSERT_EQ(args.size(), 12u) << Joined(args);
  EXPECT_EQ(args[0], H().InstallFile("Halvane.exe"));
  EXPECT_EQ(args[1], "-noconsole");
  EXPECT_EQ(args[2], "-clienthash");
  ASSERT_NE(FindFile(x, "Halvane.exe"), nullptr);
  EXPECT_EQ(args[3], FindFile(x, "Halvane.exe")->m_sMd5);
  EXPECT_EQ(args[4], "-key");
  EXPECT_EQ(args[5].size(), 16u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 10),
            (std::vector<std::string>{"-username", "demo", "-password", "demo"}));
  EXPECT_EQ(args[10], "-processidpath");
  EXPECT_EQ(args[11], H().InstallFile("ClientProcessID.txt"));
  // The login values never reach the log.
  EXPECT_EQ(m_sLog.find(args[5]), std::string::npos);

  // A second run changes nothing: only the description and the configuration are fetched.
  H().Requests().Clear();
  RunToEnd();
  ExpectInstalled();
  const std::vector<std::string> second = H().RequestPaths();
  EXPECT_EQ(CountPrefix(second, "/Demo/"), second.size()) << Joined(second);
  EXPECT_EQ(CountPrefix(second, "/Demo/PatchInfoClient.txt"), 1u) << Joined(second);
  EXPECT_EQ(H().GameStarts(), 2);
}

// The download size is the run's own: the resources it fetches, and none of the
// pages, the banner feed and the banner fetched beside it; an up-to-date run's is 0.
TEST_F(EndToEnd, TheDownloadSizeCountsOnlyTheRunsOwnDownloads) {
  Generate(std::string(k_Game) +
           "banner red.png http://127.0.0.1/red 1 png 752 308 D02020\n"
           "page eula text <p>The licence of the size test.</p>\n"
           "page notes text <p>The notes of the size test.</p>\n");
  RunToEnd();
  const uint64_t resources = H().BodyBytes("/rdb/res/");
  const std::vector<std::string> first = H().RequestPaths();
  EXPECT_GT(resources, 0u);
  EXPECT_NE(m_sLog.find("Download size: " + std::to_string(resources) + " bytes\n"), std::string::npos)
      << resources << "\n"
      << m_sLog;
  EXPECT_GT(first.size(), CountPrefix(first, "/Demo/") + CountPrefix(first, "/rdb/") + CountPrefix(first, "/client/"))
      << "pages and banners were fetched beside the run:\n"
      << Joined(first);

  H().Requests().Clear();
  RunToEnd();
  EXPECT_NE(m_sLog.find("Download size: 0 bytes\n"), std::string::npos) << m_sLog;
  EXPECT_EQ(H().BodyBytes("/rdb/res/"), 0u);
}

// The password given on the command line goes to the game, but the running update
// manager's own command line, which every local user can read, shows neither it nor
// its length.
TEST_F(EndToEnd, TheRunningProgramsCommandLineShowsNoPassword) {
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
  const std::string secret = "Hunter2-Secret";
  RunOptions_s options;
  options.m_Args = {"-username", "demo", "-password", secret};
  // Held, the description keeps the program running once it has parsed its arguments.
  for (testsupport::HttpTestServer_c* server : {&H().Primary(), &H().Fallback()})
    server->Script("/Demo/PatchInfoClient.txt", testsupport::HttpAction_s::Hold(60s));
  std::unique_ptr<Child_c> child = H().Start(options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(H().Requests().WaitForCount(1, 60s)) << child->Log();
  std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(child->Pid()) + "/cmdline");
  H().Primary().ReleaseHeld();
  H().Fallback().ReleaseHeld();
  EXPECT_NE(cmdline.find("-username demo -password*"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find('\0'), cmdline.size() - 1) << cmdline;
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  ASSERT_TRUE(child->Wait(180s)) << child->Log();
  m_sLog = child->Log();
  EXPECT_TRUE(child->ExitedCleanly()) << m_sLog;
  ASSERT_EQ(H().GameStarts(), 1);
  const std::vector<std::string> args = H().GameArguments();
  EXPECT_NE(std::find(args.begin(), args.end(), secret), args.end()) << Joined(args);
  EXPECT_EQ(m_sLog.find(secret), std::string::npos);
}

namespace {

std::string ResourcePath(const std::string& md5) {
  return "/rdb/res/" + md5.substr(0, 2) + "/" + md5.substr(2, 1) + "/" + md5.substr(3);
}

std::string ResourcePathOf(const Expected_s& x, uint32_t type, uint32_t instance) {
  const ExpectedResource_s* r = x.Find({type, instance});
  return r != nullptr ? ResourcePath(r->m_sMd5) : std::string();
}

}  // namespace

// Damaged or missing content on the primary server: each case's download is
// retried, then the run either recovers (from the fallback server) or stops with
// its fatal error, storing nothing that did not match its digest.
TEST_F(EndToEnd, DamagedDownloadsAreRetriedThenRecoveredOrFatal) {
  enum class Damage_e { ResourceBytes, HashIndexBytes, ResourceOnPrimaryOnly };
  struct Case_s {
    const char* m_pName;
    Damage_e m_eDamage;
    int m_nFatal;  // 0: the run succeeds
  };
  const Case_s cases[] = {
      {"a resource with wrong bytes", Damage_e::ResourceBytes, 116},
      {"a hash index with wrong bytes", Damage_e::HashIndexBytes, 115},
      {"a resource the primary server fails", Damage_e::ResourceOnPrimaryOnly, 0},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    // A task moves to the fallback server after its fourth retry.
    const bool fallback = c.m_eDamage == Damage_e::ResourceOnPrimaryOnly;
    ASSERT_NO_FATAL_FAILURE(Generate(k_Game, {{"HTTPMaxRetries", fallback ? "6" : "2"}}));
    const std::string resource = ResourcePathOf(H().Expected(), 2, 7);
    const std::string index = "/rdb/full/" + H().Expected().m_sRDBHash;
    std::string damaged;
    switch (c.m_eDamage) {
      case Damage_e::ResourceBytes:
        H().SetContent(resource, testsupport::RandomBytes(30000, 99));
        damaged = resource;
        break;
      case Damage_e::HashIndexBytes:
        H().SetContent(index, testsupport::RandomBytes(400, 98));
        damaged = index;
        break;
      case Damage_e::ResourceOnPrimaryOnly:
        H().Primary().ScriptAlways(resource, testsupport::HttpAction_s::Status(500, "broken"));
        damaged = resource;
        break;
    }
    if (c.m_nFatal != 0) {
      ASSERT_NO_FATAL_FAILURE(RunToFatal(c.m_nFatal));
      EXPECT_EQ(H().GameStarts(), 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(RunToEnd());
      EXPECT_EQ(H().GameStarts(), 1);
    }
    const std::vector<std::string> paths = H().RequestPaths();
    EXPECT_GE(std::count(paths.begin(), paths.end(), damaged), 2) << Joined(paths);

    CheckOptions_s options;
    if (c.m_eDamage == Damage_e::ResourceBytes) options.m_Excluded.insert({2, 7});  // never stored
    if (c.m_eDamage == Damage_e::HashIndexBytes) {
      // Nothing was queued: the index never named a resource.
      EXPECT_EQ(CountPrefix(paths, "/rdb/res/"), 0u) << Joined(paths);
      Database_s db;
      std::string error;
      if (ReadDatabase(H().Install(), db, error)) {
        for (const auto& [key, r] : db.m_Resources) EXPECT_FALSE(r.m_bStored) << key.first << ":" << key.second;
      }
    } else {
      ExpectInstalled(options);
    }
    if (c.m_eDamage == Damage_e::ResourceOnPrimaryOnly) {
      bool fromFallback = false;
      for (const testsupport::HttpRequest_s& r : H().Requests().Requests())
        fromFallback |= r.path == resource && r.instance == "fallback" && r.status == 200;
      EXPECT_TRUE(fromFallback) << Joined(paths);
    }
    NewHarness();
  }
}

// A pack member whose bytes fail their MD5 is asked for once more as a whole
// resource: stored when the server has it, else the run ends in
// e_FatalResourcesMissing (116), never in "up-to-date".
TEST_F(EndToEnd, PackMemberWithWrongBytesIsFetchedWholeOrEndsIn116) {
  const std::string scenario = std::string(k_Game) +
                               "resource 4:1 text First packed words.\n"
                               "resource 4:2 text Second packed words.\n"
                               "pack 4:1 4:2\n";
  for (const bool bServedWhole : {true, false}) {
    SCOPED_TRACE(bServedWhole ? "served whole" : "not served whole");
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    const std::string second = "Second packed words.";
    ASSERT_EQ(testsupport::Md5Hex(second), H().Expected().Find({4, 2})->m_sMd5);
    std::string pack;
    for (const auto& e : fs::recursive_directory_iterator(H().ServerTree() + "/rdb/pack"))
      if (e.is_regular_file()) pack = "/" + fs::relative(e.path(), H().ServerTree()).string();
    ASSERT_FALSE(pack.empty());
    testsupport::ResourcePackFixture_s damaged;
    damaged.m_nType = 4;
    damaged.m_Members = {{1, "First packed words."}, {2, "Second packed wordz."}};
    H().SetContent(pack, damaged.Bytes());
    const std::string whole = ResourcePathOf(H().Expected(), 4, 2);
    if (bServedWhole) H().SetContent(whole, second);

    if (bServedWhole) {
      ASSERT_NO_FATAL_FAILURE(RunToEnd());
      EXPECT_EQ(H().GameStarts(), 1);
      ExpectInstalled();
    } else {
      ASSERT_NO_FATAL_FAILURE(RunToFatal(116));
      EXPECT_EQ(H().GameStarts(), 0);
      EXPECT_EQ(m_sLog.find("Client is now up-to-date"), std::string::npos) << m_sLog;
    }
    const std::vector<std::string> paths = H().RequestPaths();
    EXPECT_GE(CountPrefix(paths, whole), 1u) << Joined(paths);
  }
}

// A resource with flag 0 is left to loading on demand: no run fetches it, and
// its absence, whether or not the server has it, never stops the run.
TEST_F(EndToEnd, AResourceWithFlagZeroIsNeverFetchedAndItsAbsenceEndsNothing) {
  for (const bool bServed : {true, false}) {
    SCOPED_TRACE(bServed ? "served" : "404");
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(std::string(k_Game) + "resource 6:1 whole=no text Loaded on demand.\n"));
    const std::string path = ResourcePath(testsupport::Md5Hex("Loaded on demand."));
    if (!bServed) {
      H().Primary().ScriptAlways(path, testsupport::HttpAction_s::Status(404, "gone"));
      H().Fallback().ScriptAlways(path, testsupport::HttpAction_s::Status(404, "gone"));
    }
    ASSERT_NO_FATAL_FAILURE(RunToEnd());
    EXPECT_NE(m_sLog.find("Status: Client is now up-to-date."), std::string::npos) << m_sLog;
    EXPECT_EQ(m_sLog.find("Fatal error"), std::string::npos) << m_sLog;
    EXPECT_EQ(H().GameStarts(), 1);
    ExpectInstalled();
    EXPECT_EQ(CountPrefix(H().RequestPaths(), path), 0u) << Joined(H().RequestPaths());
  }
}

// No room in the resource database: the downloads stop and the run ends in
// e_FatalOutOfDiskSpace (117).
TEST_F(EndToEnd, NoDiskSpaceForResourcesEndsIn117) {
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game, {{"RDBFreeDiskSpaceBytes", "0"}}));
  ASSERT_NO_FATAL_FAILURE(RunToFatal(117));
  EXPECT_EQ(H().GameStarts(), 0);
  EXPECT_EQ(m_sLog.find("Fatal error 116"), std::string::npos) << m_sLog;
}

namespace {

// The game with three more resources of 3 MB.
std::string BigGame() {
  return std::string(k_Game) +
         "resource 7:1 random 3000000 31\n"
         "resource 7:2 random 3000000 32\n"
         "resource 7:3 random 3000000 33\n";
}

// A run with the failing-calls library preloaded, told what to fail by `env`.
RunOptions_s WithFailingCalls(std::vector<std::pair<std::string, std::string>> env) {
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back({"LD_PRELOAD", VK_FAIL_WRITES_LIBRARY});
  env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  RunOptions_s options;
  options.m_Env = std::move(env);
  return options;
}

}  // namespace

// An index that cannot be written ends the run: without room in
// e_FatalOutOfDiskSpace (117), after any other write error in e_FatalIndexUpdate
// (107); never "up-to-date", never a game start. The free disk space the database
// sees shrinks as it stores, so a figure below what the resources need ends in
// e_FatalOutOfDiskSpace with no more stored than it allowed.
TEST_F(EndToEnd, IndexSavesThatFailEndTheRunAndStartNoGame) {
  struct Case_s {
    const char* m_pName;
    int m_nErrno;      // le.idx writes fail with it; 0: they do not
    uint64_t m_nFree;  // the free-space knob; 0: none
    int m_nFatal;
  };
  const uint64_t k_nFree = 4u << 20;
  const Case_s cases[] = {
      {"le.idx writes fail, disk full", 28 /* ENOSPC */, 0, 117},
      {"le.idx writes fail, write error", 5 /* EIO */, 0, 107},
      {"free space for less than the resources", 0, k_nFree, 117},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    NewHarness();
    std::map<std::string, std::string> knobs;
    if (c.m_nFree != 0) knobs["RDBFreeDiskSpaceBytes"] = std::to_string(c.m_nFree);
    ASSERT_NO_FATAL_FAILURE(Generate(BigGame(), knobs));
    RunOptions_s options;
    if (c.m_nErrno != 0)
      options = WithFailingCalls(
          {{"VK_FAIL_WRITES_PATH", "/RDB/le.idx.tmp."}, {"VK_FAIL_WRITES_ERRNO", std::to_string(c.m_nErrno)}});
    ASSERT_NO_FATAL_FAILURE(RunToFatal(c.m_nFatal, options));
    EXPECT_EQ(m_sLog.find("Client is now up-to-date"), std::string::npos) << m_sLog;
    EXPECT_EQ(H().GameStarts(), 0);
    if (c.m_nErrno != 0) {
      EXPECT_NE(m_sLog.find("Failed to write new le.idx"), std::string::npos) << m_sLog;
    }
    if (c.m_nFree != 0) {
      std::error_code error;
      EXPECT_LE(fs::file_size(H().InstallFile("RDB/00.rdbdata"), error), c.m_nFree);
      EXPECT_NE(m_sLog.find("Out of disk space"), std::string::npos) << m_sLog;
      // A resource refused for want of room is not fetched again.
      const std::vector<std::string> paths = H().RequestPaths();
      for (const std::string& p : paths)
        if (StartsWith(p, "/rdb/res/")) {
          EXPECT_EQ(std::count(paths.begin(), paths.end(), p), 1) << p;
        }
    }
  }
}

// A data file whose writes or syncs fail with EIO again is a failing disk: the
// run ends in e_FatalIndexUpdate (107) after the first repeat, and no resource is
// fetched more than once after the first loss.
TEST_F(EndToEnd, AFailingDiskEndsIn107WithoutFetchingAgainAndAgain) {
  struct Case_s {
    const char* m_pName;
    const char* m_pPathVariable;
    const char* m_pAfterVariable;
    const char* m_pAfter;  // matching calls that go through first
  };
  const Case_s cases[] = {
      // The new file's magic goes through, then every slot's write fails.
      {"data-file writes fail", "VK_FAIL_WRITES_PATH", "VK_FAIL_WRITES_AFTER", "1"},
      {"data-file syncs fail", "VK_FAIL_SYNCS_PATH", "VK_FAIL_SYNCS_AFTER", "0"},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(BigGame()));
    ASSERT_NO_FATAL_FAILURE(
        RunToFatal(107, WithFailingCalls({{c.m_pPathVariable, ".rdbdata"}, {c.m_pAfterVariable, c.m_pAfter}})));
    EXPECT_NE(m_sLog.find("its disk is failing"), std::string::npos) << m_sLog;
    EXPECT_EQ(m_sLog.find("Client is now up-to-date"), std::string::npos) << m_sLog;
    EXPECT_EQ(H().GameStarts(), 0);
    const std::vector<std::string> paths = H().RequestPaths();
    for (const std::string& p : paths)
      if (StartsWith(p, "/rdb/res/")) {
        EXPECT_LE(std::count(paths.begin(), paths.end(), p), 2) << p;
      }
  }
}

namespace {

// Every file below `root` (relative paths and contents), skipping the named top-level folders.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::set<std::string>& skip) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string rel = fs::relative(it->path(), root, error).string();
    if (it.depth() == 0 && skip.count(rel) != 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[rel] = testsupport::ReadFile(it->path().string());
  }
  return files;
}

}  // namespace

// A client-file list the server publishes (under its own digest) that must be
// refused: the run stops with the fatal error and writes nothing outside the
// installation folder.
TEST_F(EndToEnd, BadClientFileListIsRefusedAndNothingOutsideTheInstallIsTouched) {
  struct Case_s {
    const char* m_pName;
    uint32_t m_nMagic;
    uint32_t m_nVersion;
    const char* m_pEscapingName;  // a directory name of the list, or null
    int m_nFatal;
  };
  const Case_s cases[] = {
      {"wrong magic", 0x4C484644, 1, nullptr, 101},
      {"unsupported version", 0x4C484643, 9, nullptr, 114},
      {"a '..' directory", 0x4C484643, 1, "..", 101},
      {"a name with a slash", 0x4C484643, 1, "../outside", 101},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
    const std::string victim = "Victim file.\n";
    ASSERT_TRUE(testsupport::WriteFile(H().Root() + "/victim.txt", victim));
    const std::string payload = "Written from outside.\n";
    testsupport::CFHLFixture_s list;
    list.m_nMagic = c.m_nMagic;
    list.m_nVersion = c.m_nVersion;
    list.m_Root.push_back(
        testsupport::CFHLNode_s::File("Readme.txt", uint32_t(payload.size()), testsupport::Md5Bytes(payload)));
    if (c.m_pEscapingName != nullptr)
      list.m_Root.push_back(testsupport::CFHLNode_s::Dir(
          c.m_pEscapingName,
          {testsupport::CFHLNode_s::File("victim.txt", uint32_t(payload.size()), testsupport::Md5Bytes(payload))}));
    const std::string bytes = list.Bytes();
    const std::string root = testsupport::Md5Hex(bytes);
    H().SetContent("/client/" + root.substr(0, 2) + "/" + root.substr(2), bytes);
    H().SetContent(
        "/client/" + testsupport::Md5Hex(payload).substr(0, 2) + "/" + testsupport::Md5Hex(payload).substr(2), payload);
    H().SetContent("/Demo/PatchInfoClient.txt",
                   "PatchVersion=1.0.0\r\nRootHash=" + root + "\r\nRDBHash=" + H().Expected().m_sRDBHash + "\r\n");
    const std::set<std::string> skip = {"install", "logs", "user"};
    const auto before = Snapshot(H().Root(), skip);

    ASSERT_NO_FATAL_FAILURE(RunToFatal(c.m_nFatal));
    EXPECT_EQ(Snapshot(H().Root(), skip), before);
    EXPECT_EQ(testsupport::ReadFile(H().Root() + "/victim.txt"), victim);
    EXPECT_EQ(H().GameStarts(), 0);
    const std::vector<std::string> paths = H().RequestPaths();
    EXPECT_GE(CountPrefix(paths, "/client/" + root.substr(0, 2) + "/"), 2u) << Joined(paths);  // retried
    EXPECT_EQ(CountPrefix(paths, "/rdb/"), 0u) << Joined(paths);
    // The refused list names no file the run fetched or wrote.
    EXPECT_NE(testsupport::ReadFile(H().InstallFile("Readme.txt")), payload);
  }
}

// The player's language and the bundle groups decide what is installed: other
// languages and the bundles of deselected groups stay out; resources of no bundle
// and of mandatory bundles are always in.
TEST_F(EndToEnd, LanguageAndBundleGroupsExcludeResources) {
  const std::string groups = std::string(k_Game) +
                             "resource 4:1 random 2000 21\n"
                             "resource 4:2 random 2000 22\n"
                             "bundle Extra 4:1\n"
                             "bundle Hd 4:2\n"
                             "bundle-group Core default Extra\n"
                             "bundle-group HighDetail Hd\n";
  struct Case_s {
    const char* m_pName;
    const char* m_pLanguage;  // the preference, or null
  };
  const Case_s cases[] = {{"defaults", nullptr}, {"German chosen", "de"}};
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(
        Generate(groups + (c.m_pLanguage != nullptr ? std::string("language ") + c.m_pLanguage + "\n" : "")));
    ASSERT_NO_FATAL_FAILURE(RunToEnd());
    const Expected_s& x = H().Expected();
    const std::string language = c.m_pLanguage != nullptr ? c.m_pLanguage : "en";
    // The facts name what stays out: the other language's text and the deselected group's bundle.
    ASSERT_NE(x.Find({4, 2}), nullptr);
    EXPECT_EQ(x.Find({4, 2})->m_eKind, ExpectedResource_s::Kind_e::Absent);
    ASSERT_NE(x.Find({3, language == "en" ? 2u : 1u}), nullptr);
    EXPECT_EQ(x.Find({3, language == "en" ? 2u : 1u})->m_eKind, ExpectedResource_s::Kind_e::Absent);
    ExpectInstalled();
    const std::vector<std::string> paths = H().RequestPaths();
    EXPECT_EQ(CountPrefix(paths, "/rdb/res/"), 7u) << Joined(paths);
    EXPECT_NE(m_sLog.find("Selected language: " + language), std::string::npos) << m_sLog;
    EXPECT_NE(m_sLog.find("Enabled bundles: Base, Extra"), std::string::npos) << m_sLog;
  }
}

TEST_F(EndToEnd, UnreachableServerIsFatal100) {
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
  H().Primary().Stop();
  H().Fallback().Stop();
  ASSERT_NO_FATAL_FAILURE(RunToFatal(100));
  EXPECT_NE(m_sLog.find("Status: Fatal Error: Could not connect to patch server."), std::string::npos) << m_sLog;
  EXPECT_EQ(H().GameStarts(), 0);
  EXPECT_FALSE(fs::exists(H().InstallFile("RDB/le.idx")));
}

namespace {

struct ValidationCase_s {
  const char* m_pName;
  const char* m_pState;  // status.bin's text
  bool m_bLoseIndex;
  const char* m_pAnswer;
  const char* m_pLogLine;  // nullptr: no question asked
  bool m_bEndsAlone;       // the program quits by itself
};

void PrintTo(const ValidationCase_s& c, std::ostream* os) { *os << c.m_pName; }

class ValidationAtStartUp : public EndToEnd, public ::testing::WithParamInterface<ValidationCase_s> {};

}  // namespace

// Start-up after an earlier run: only a "Broken" run or a lost index asks for a
// validation (the answer comes from VK_VALIDATION_ANSWER); a validation rebuilds
// the index from the data files, so nothing is fetched again. Started by hand
// (no login values), so the run waits for the player and is closed.
TEST_P(ValidationAtStartUp, AfterABrokenRun) {
  const ValidationCase_s& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
  ASSERT_NO_FATAL_FAILURE(RunToEnd());
  ASSERT_TRUE(testsupport::WriteFile(H().InstallFile("status.bin"), std::string(c.m_pState) + '\0'));
  if (c.m_bLoseIndex) {
    fs::remove(H().InstallFile("RDB/le.idx"));
    fs::remove(H().InstallFile("RDB/le.idx.previous"));
  }
  H().Requests().Clear();
  RunOptions_s options;
  options.m_Args.clear();
  options.m_Env = {{"VK_VALIDATION_ANSWER", c.m_pAnswer}};
  if (c.m_bEndsAlone) {
    std::unique_ptr<Child_c> child = H().Start(options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->Wait(120s)) << child->Log();
    m_sLog = child->Log();
    EXPECT_NE(m_sLog.find(c.m_pLogLine), std::string::npos) << m_sLog;
    EXPECT_EQ(CountPrefix(H().RequestPaths(), "/"), 0u);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(RunUntil("Status: Client is now up-to-date.", options));
  if (c.m_pLogLine != nullptr) {
    EXPECT_NE(m_sLog.find(c.m_pLogLine), std::string::npos) << m_sLog;
  } else {
    EXPECT_EQ(m_sLog.find("RDB validation"), std::string::npos) << m_sLog;
  }
  const bool validated = std::string(c.m_pAnswer) == "yes" && c.m_pLogLine != nullptr;
  EXPECT_EQ(m_sLog.find("ValidateRDB: done.") != std::string::npos, validated) << m_sLog;
  ExpectInstalled();
  EXPECT_EQ(CountPrefix(H().RequestPaths(), "/rdb/res/"), 0u) << Joined(H().RequestPaths());
  EXPECT_EQ(H().GameStarts(), 1);  // not started again without the player
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ValidationAtStartUp,
                         ::testing::Values(ValidationCase_s{"unpatched", "Unpatched", false, "yes", nullptr, false},
                                           ValidationCase_s{"broken, accepted", "Broken", false, "yes",
                                                            "User accepted RDB validation", false},
                                           ValidationCase_s{"broken, declined", "Broken", false, "no",
                                                            "User declined RDB validation", false},
                                           ValidationCase_s{"index lost, declined", "", true, "no",
                                                            "Could not read rdb index file, quitting patcher.", true},
                                           ValidationCase_s{"index lost, accepted", "", true, "yes",
                                                            "User accepted RDB validation", false}));

namespace {

// An installed 1.0 level upgraded to 1.1: 1:1 unchanged, 1:2, 2:7 and 3:1 patched,
// 4:1 changed without a patch, 2:8 dropped, 5:1 new; Readme changes, Old.bin goes.
const char k_Upgrade[] = R"(patch-version 1.1.0
folder Demo
old-client Halvane.exe file ${GAME}
old-client Readme.txt text Halvane content, first level.\n
old-client Data/Old.bin random 5000 3
old-resource 1:1 text The first resource.
old-resource 1:2 compress=zlib repeat 40000
old-resource 2:7 random 30000 5
old-resource 2:8 random 8000 9
old-resource 4:1 patch=no random 3000 4
old-resource 3:1 lang=en text English words.
client Halvane.exe file ${GAME}
client Readme.txt text Halvane content, second level.\n
client Data/New.bin random 7000 12
resource 1:1 text The first resource.
resource 1:2 compress=zlib repeat 50000
resource 2:7 random 31000 5
resource 4:1 random 3100 4
resource 5:1 text A new resource.
resource 3:1 lang=en text English words, revised.
bundle Base mandatory 1:1 1:2 2:7
)";

}  // namespace

// An upgrade brings the index up to date by its difference and the changed
// resources by binary patches; without a published difference it takes the whole
// index. Either way the end state is the new level's.
TEST_F(EndToEnd, UpgradeByIndexDifferenceAndResourcePatches) {
  struct Case_s {
    const char* m_pName;
    const char* m_pIndex;  // previous-version's index option
  };
  const Case_s cases[] = {{"by difference", "index=diff"}, {"difference missing", "index=full"}};
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(std::string("previous-version 1.0.0 ") + c.m_pIndex + "\n" + k_Upgrade));
    ASSERT_NO_FATAL_FAILURE(RunToEnd());
    ExpectInstalled();
    const Expected_s& x = H().Expected();
    const std::vector<std::string> paths = H().RequestPaths();
    const bool diff = std::string(c.m_pIndex) == "index=diff";
    EXPECT_EQ(CountPrefix(paths, "/rdb/diff/"), 1u) << Joined(paths);  // asked for either way
    EXPECT_EQ(CountPrefix(paths, "/rdb/full/"), diff ? 0u : 1u) << Joined(paths);
    // Unchanged resources are not fetched; with the difference the changed ones come as patches.
    EXPECT_EQ(CountPrefix(paths, ResourcePathOf(x, 1, 1)), 0u) << Joined(paths);
    EXPECT_EQ(CountPrefix(paths, ResourcePathOf(x, 5, 1)), 1u) << Joined(paths);
    EXPECT_EQ(CountPrefix(paths, ResourcePathOf(x, 4, 1)), 1u) << Joined(paths);
    if (diff) {
      EXPECT_EQ(CountPrefix(paths, "/rdb/resdiff/"), 3u) << Joined(paths);
      EXPECT_EQ(CountPrefix(paths, ResourcePathOf(x, 2, 7)), 0u) << Joined(paths);
      EXPECT_EQ(CountPrefix(paths, ResourcePathOf(x, 1, 2)), 0u) << Joined(paths);
    }
    // Up to date, the patch index has no further use and is gone.
    EXPECT_FALSE(fs::exists(H().InstallFile("RDB/RDBDiffIndex.bin")));
    EXPECT_EQ(H().GameStarts(), 1);
  }
}

// A newer update manager is started only when its MD5 is the published one; the
// program then quits at once. Otherwise it is never started and the run is fatal.
TEST_F(EndToEnd, SelfUpdateRunsOnlyAVerifiedProgram) {
  struct Case_s {
    const char* m_pHash;
    bool m_bStarted;
  };
  const Case_s cases[] = {{"good", true}, {"bad", false}, {"none", false}};
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pHash);
    NewHarness();
    // The game stand-in plays the installer: its record shows the start.
    ASSERT_NO_FATAL_FAILURE(Generate(std::string(k_Game) + "self-update 0.9.0 hash=" + c.m_pHash + " file ${GAME}\n"));
    ASSERT_EQ(H().Expected().m_sSelfUpdate, c.m_bStarted ? "started" : "refused");
    if (c.m_bStarted) {
      ASSERT_NO_FATAL_FAILURE(RunToEnd());
      // The installer runs on after the program quit.
      EXPECT_TRUE(testsupport::WaitFor([&] { return H().GameStarts() == 1; }, 30s, 20ms)) << m_sLog;
      ASSERT_EQ(H().GameStarts(), 1);
      EXPECT_EQ(H().GameArguments().at(0), H().InstallFile("PatcherSetup.exe"));
    } else {
      ASSERT_NO_FATAL_FAILURE(RunToFatal(H().Expected().m_nFatal));
      EXPECT_EQ(H().GameStarts(), 0);
      // Refused, it is removed: nothing later can take it for the published program.
      EXPECT_FALSE(fs::exists(H().InstallFile("PatcherSetup.exe")));
    }
    CheckOptions_s options;
    options.m_bCheckDatabase = false;
    ExpectInstalled(options);
    EXPECT_FALSE(fs::exists(H().InstallFile("RDB/le.idx")));
    const std::vector<std::string> paths = H().RequestPaths();
    EXPECT_EQ(CountPrefix(paths, "/Demo/PatcherSetup.exe"), 1u) << Joined(paths);
    EXPECT_EQ(CountPrefix(paths, "/rdb/"), 0u) << Joined(paths);  // no other step of the run
  }
}

namespace {

std::string ClientPathOf(const Expected_s& x, const std::string& file) {
  const ExpectedFile_s* f = FindFile(x, file);
  return f != nullptr ? "/client/" + f->m_sMd5.substr(0, 2) + "/" + f->m_sMd5.substr(2) : std::string();
}

}  // namespace

// A licence or patch-notes page the server does not have is given up, shown to
// nobody and stops nothing: the run installs everything and starts the game.
TEST_F(EndToEnd, AMissingPageDoesNotStopTheRun) {
  for (const char* page : {"notes", "eula"}) {
    SCOPED_TRACE(page);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(std::string(k_Game) + "page " + page + " text <p>A page.</p>\n"));
    const std::string path = std::string("/pages/") + page + ".html";
    H().Primary().ScriptAlways(path, testsupport::HttpAction_s::Status(404, "gone"));
    H().Fallback().ScriptAlways(path, testsupport::HttpAction_s::Status(404, "gone"));
    ASSERT_NO_FATAL_FAILURE(RunToEnd());
    ExpectInstalled();
    EXPECT_EQ(m_sLog.find("Fatal error"), std::string::npos) << m_sLog;
    EXPECT_EQ(H().GameStarts(), 1);
    EXPECT_GE(CountPrefix(H().RequestPaths(), path), 1u) << Joined(H().RequestPaths());
  }
}

// A client file served with other bytes than its listed MD5 is never installed:
// damaged on every try it is given up (e_FatalResourcesMissing, no game, the old client-file list
// kept, so the next run repairs it); damaged once it is fetched again at once.
TEST_F(EndToEnd, DamagedClientFilesAreNeverInstalled) {
  struct Case_s {
    const char* m_pName;
    bool m_bCut;       // else one byte flipped
    bool m_bEveryTry;  // else the first try only
  };
  const Case_s cases[] = {
      {"one byte flipped", false, true},
      {"cut short", true, true},
      {"wrong for one try, then right", false, false},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
    const std::string path = ClientPathOf(H().Expected(), "Data/Sample.bin");
    ASSERT_FALSE(path.empty());
    const std::string good = testsupport::ReadFile(H().ServerTree() + path);
    ASSERT_EQ(good.size(), 20000u);
    std::string bad = c.m_bCut ? good.substr(0, good.size() - 100) : good;
    if (!c.m_bCut) bad[12345] = static_cast<char>(bad[12345] ^ 0x01);
    if (c.m_bEveryTry) {
      H().SetContent(path, bad);
      ASSERT_NO_FATAL_FAILURE(RunToFatal(116));
      EXPECT_EQ(H().GameStarts(), 0);
      EXPECT_NE(testsupport::ReadFile(H().InstallFile("Data/Sample.bin")), bad);
      EXPECT_NE(testsupport::Md5Hex(testsupport::ReadFile(H().InstallFile("FileHashes"))), H().Expected().m_sRootHash);
      EXPECT_GE(CountPrefix(H().RequestPaths(), path), 2u) << Joined(H().RequestPaths());
      // Mended on the server: the next run fetches the file and finishes.
      H().SetContent(path, good);
      H().Requests().Clear();
    } else {
      H().Primary().Script(path, testsupport::HttpAction_s::Status(200, bad));
    }
    ASSERT_NO_FATAL_FAILURE(RunToEnd());
    ExpectInstalled();
    EXPECT_EQ(CountPrefix(H().RequestPaths(), path), c.m_bEveryTry ? 1u : 2u) << Joined(H().RequestPaths());
    EXPECT_EQ(H().GameStarts(), 1);
  }
}

// A client file whose name takes the file system's whole limit (255 bytes) is installed.
TEST_F(EndToEnd, AClientFileWithALongestNameIsInstalled) {
  const std::string name(255, 'L');
  ASSERT_NO_FATAL_FAILURE(Generate(std::string(k_Game) + "client Data/" + name + " text A long name.\n"));
  ASSERT_NO_FATAL_FAILURE(RunToEnd());
  ExpectInstalled();
  EXPECT_EQ(testsupport::ReadFile(H().InstallFile("Data/" + name)), "A long name.");
  EXPECT_EQ(H().GameStarts(), 1);
}

// An installation folder that cannot take the lock file (a folder in its place) is
// no second instance: the program names the folder and the error and ends with
// status 2 before fetching anything.
TEST_F(EndToEnd, AnInstallFolderThatCannotBeLockedEndsWithStatus2) {
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
  ASSERT_TRUE(fs::create_directory(H().InstallFile("Lock2.txt")));
  std::string log;
  EXPECT_TRUE(H().RunToExit(2, log, 60s)) << log;
  EXPECT_NE(log.find("cannot be locked (Lock2.txt): Is a directory"), std::string::npos) << log;
  EXPECT_EQ(log.find("already running"), std::string::npos) << log;
  EXPECT_EQ(H().RequestPaths().size(), 0u);
}

// A first install where every resource is served compressed (also type 1010004,
// kept as sent and stored decompressed) and the hash index holds the sizes as
// served, and every client file comes compressed under its listed plain size:
// installed on the first try with a Content-Length, with chunked bodies and with
// bodies the server ends by closing the connection.
TEST_F(EndToEnd, CompressedContentInstallsWithAndWithoutContentLength) {
  const std::string scenario = R"(patch-version 1.0.0
folder Demo
client Halvane.exe file ${GAME}
client Readme.txt repeat 30000
client Data/Sample.bin random 20000 11
resource 1:1 compress=zlib repeat 4000
resource 1:2 compress=lzma repeat 50000
resource 2:7 compress=zlib random 3000 5
resource 1010004:1 compress=zlib repeat 6000
resource 1010004:2 compress=lzma repeat 7000
)";
  using Length_e = testsupport::HttpAction_s::Length_e;
  const struct {
    const char* m_pName;
    Length_e m_eLength;
  } cases[] = {{"Content-Length", Length_e::Correct}, {"chunked", Length_e::Chunked}, {"closed", Length_e::Missing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    size_t clientFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(H().ServerTree() + "/client")) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), H().ServerTree()).string();
      H().SetContent(path, testsupport::MakeZlibBuffer(testsupport::ReadFile(entry.path().string())));
      ++clientFiles;
    }
    EXPECT_EQ(clientFiles, 4u);  // the list and three files
    for (testsupport::HttpTestServer_c* server : {&H().Primary(), &H().Fallback()})
      server->ScriptAlways("*", testsupport::HttpAction_s::Length(c.m_eLength));
    ASSERT_NO_FATAL_FAILURE(RunToEnd());
    ExpectInstalled();
    EXPECT_EQ(H().GameStarts(), 1);
    EXPECT_EQ(m_sLog.find("incorrect size"), std::string::npos) << m_sLog;
    EXPECT_EQ(m_sLog.find("can't be decompressed"), std::string::npos) << m_sLog;
    const std::vector<std::string> paths = H().RequestPaths();
    EXPECT_EQ(CountPrefix(paths, "/rdb/res/"), 5u) << Joined(paths);
    EXPECT_EQ(CountPrefix(paths, "/client/"), 4u) << Joined(paths);
  }
}

// A whole install over a steady line of 8 KiB/s a connection, with the deadlines'
// grace cut from a minute to a second so that it runs in seconds: every download,
// the hash index without a length among them, comes whole, none misses a deadline,
// and the run ends up-to-date. (Only the game program, the largest file by far, comes
// at once.)
TEST_F(EndToEnd, ASteadySlowLineEndsUpToDate) {
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game, {{"HTTPDeadlineGraceMs", "1000"}}));
  using testsupport::HttpAction_s;
  for (testsupport::HttpTestServer_c* server : {&H().Primary(), &H().Fallback()}) {
    server->ScriptAlways("*", HttpAction_s::Drip(8192));
    server->ScriptAlways("/rdb/full/" + H().Expected().m_sRDBHash,
                         HttpAction_s::Length(HttpAction_s::Length_e::Missing).WithDrip(8192));
  }
  for (const auto& entry : fs::recursive_directory_iterator(H().ServerTree() + "/client"))
    if (entry.is_regular_file() && entry.file_size() > (64u << 10))
      for (testsupport::HttpTestServer_c* server : {&H().Primary(), &H().Fallback()})
        server->ScriptAlways("/" + fs::relative(entry.path(), H().ServerTree()).string(), HttpAction_s::Serve());
  ASSERT_NO_FATAL_FAILURE(RunToEnd());
  ExpectInstalled();
  EXPECT_NE(m_sLog.find("Status: Client is now up-to-date."), std::string::npos) << m_sLog;
  EXPECT_EQ(m_sLog.find("missed its deadline"), std::string::npos) << m_sLog;
  EXPECT_EQ(H().GameStarts(), 1);
  // Every request once: nothing was retried.
  const std::vector<std::string> paths = H().RequestPaths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size()) << Joined(paths);
}

// A whole install through a proxy that answers 407 to every request without the
// credentials of the player's http_proxy, which never reach the log.
TEST_F(EndToEnd, AnAuthenticatingProxyCarriesAWholeInstall) {
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
  // The primary server is the proxy too: it answers absolute-form requests.
  testsupport::HttpTestServer_c& proxy = H().Primary();
  proxy.RequireHeader("Proxy-Authorization", "Basic YWdlbnQ6czNjcmV0",  // agent:s3cret
                      testsupport::HttpAction_s::Status(407).WithHeader("Proxy-Authenticate", "Basic realm=\"p\""));
  RunOptions_s options;
  options.m_Env = {{"http_proxy", "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.Port()) + "/"}};
  std::string log;
  const bool ok = H().RunToEnd(log, 180s, options);
  m_sLog = log;
  ASSERT_TRUE(ok) << log;
  ExpectInstalled();
  EXPECT_EQ(H().GameStarts(), 1);
  const std::vector<testsupport::HttpRequest_s> requests = H().Requests().Requests();
  EXPECT_GE(requests.size(), 10u);
  for (const testsupport::HttpRequest_s& r : requests) {
    EXPECT_TRUE(StartsWith(r.target, "http://")) << r.target;  // through the proxy
    EXPECT_EQ(r.status, 200) << r.path;
  }
  EXPECT_EQ(m_sLog.find("s3cret"), std::string::npos) << m_sLog;
  EXPECT_EQ(testsupport::ReadFile(H().InstallFile("Patcher.log")).find("s3cret"), std::string::npos);
}

// A licence page and patch notes that never answer stop nothing: the run installs
// everything and starts the game while they are still held.
TEST_F(EndToEnd, AStalledPageBesideANormalInstall) {
  ASSERT_NO_FATAL_FAILURE(
      Generate(std::string(k_Game) + "page eula text <p>Licence.</p>\npage notes text <p>Notes.</p>\n"));
  for (testsupport::HttpTestServer_c* server : {&H().Primary(), &H().Fallback()})
    for (const char* page : {"/pages/eula.html", "/pages/notes.html"})
      server->ScriptAlways(page, testsupport::HttpAction_s::Hold(std::chrono::minutes(5)));
  std::string log;
  const bool ended = H().RunToEnd(log, 90s);
  m_sLog = log;
  ASSERT_TRUE(ended) << log;
  ExpectInstalled();
  EXPECT_EQ(H().GameStarts(), 1);
  EXPECT_EQ(m_sLog.find("Fatal error"), std::string::npos) << m_sLog;
  size_t pageRequests = 0;
  for (const testsupport::HttpRequest_s& r : H().Requests().Requests()) {
    if (!StartsWith(r.path, "/pages/")) continue;
    ++pageRequests;
    EXPECT_EQ(r.status, 0) << r.path;  // never answered
  }
  EXPECT_GE(pageRequests, 2u);
  H().Primary().ReleaseHeld();
  H().Fallback().ReleaseHeld();
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own memory hides the peak; the memory bound is checked only without them.
constexpr bool k_bMemoryChecked = false;
#else
constexpr bool k_bMemoryChecked = true;
#endif
constexpr uint64_t k_nMemoryBoundMiB = 300;

enum class Hostile_e { Bombs, EndlessIndex, TricklingDescription };
struct HostileCase_s {
  const char* m_pName;
  Hostile_e m_eHostile;
  int m_nFatal;
};

// The case's name stands in the test's name.
void PrintTo(const HostileCase_s& c, std::ostream* os) { *os << c.m_pName; }

class HostileServers : public EndToEnd, public ::testing::WithParamInterface<HostileCase_s> {};

}  // namespace

// Servers that try to take the program's memory or time: bodies that each inflate to
// far more than they are, a hash index that never ends and a description that
// trickles. Each run ends in its fatal error, and (without sanitizers, whose own
// memory would hide the figure) the process never holds 300 MB at once: its peak
// resident memory (VmHWM) read through the run.
TEST_P(HostileServers, EndInTheirFatalErrorWithinBoundedMemory) {
  const HostileCase_s& c = GetParam();
  // Each bomb is inflated and digested in full on each of its two tries: three of
  // 128 MiB are more than the memory bound holds at once.
  constexpr int k_Bombs = 3;
  constexpr size_t k_BombSize = 131072;  // what the hash index says each resource is
  constexpr size_t k_StoredBombSize = 266240;
  // Where the memory bound is not checked, smaller bombs keep the run's inflating short.
  constexpr size_t k_Inflated = k_bMemoryChecked ? size_t{128} << 20 : size_t{8} << 20;
  static_assert(!k_bMemoryChecked || k_Bombs * (k_Inflated >> 20) > k_nMemoryBoundMiB);
  std::string scenario = k_Game;
  std::string bundle = "bundle Bombs mandatory";
  for (int i = 0; i < k_Bombs; ++i) {
    scenario += "resource 4:" + std::to_string(i + 1) + " random " + std::to_string(k_BombSize) + " " +
                std::to_string(40 + i) + "\n";
    bundle += " 4:" + std::to_string(i + 1);
  }
  scenario += "resource 1010004:1 random " + std::to_string(k_StoredBombSize) + " 60\n";
  scenario += bundle + " 1010004:1\n";
  // Zeros: each body of 128 KiB declares and inflates to 128 MiB (the stored one to
  // twice that), padded to the size the hash index gives.
  auto bomb = [](size_t plain, size_t served) {
    std::string packed = testsupport::MakeZlibBuffer(std::string(plain, '\0'));
    if (packed.size() < served) packed.append(served - packed.size(), '\0');
    return packed;
  };
  ASSERT_NO_FATAL_FAILURE(
      Generate(scenario, {{"HTTPMaxRetries", "1"}, {"HTTPDeadlineGraceMs", "1000"}, {"HTTPMinTransferRate", "16384"}}));
  switch (c.m_eHostile) {
    case Hostile_e::Bombs: {
      const std::string body = bomb(k_Inflated, k_BombSize);
      ASSERT_EQ(body.size(), k_BombSize);
      for (int i = 0; i < k_Bombs; ++i) H().SetContent(ResourcePathOf(H().Expected(), 4, i + 1), body);
      const std::string stored = bomb(2 * k_Inflated, k_StoredBombSize);
      ASSERT_EQ(stored.size(), k_StoredBombSize);
      H().SetContent(ResourcePathOf(H().Expected(), 1010004, 1), stored);
      break;
    }
    case Hostile_e::EndlessIndex:
      for (testsupport::HttpTestServer_c* server : {&H().Primary(), &H().Fallback()})
        server->ScriptAlways("/rdb/full/" + H().Expected().m_sRDBHash,
                             testsupport::HttpAction_s::Endless(256u << 20, testsupport::RandomBytes(65536, 7)));
      break;
    case Hostile_e::TricklingDescription:
      for (testsupport::HttpTestServer_c* server : {&H().Primary(), &H().Fallback()})
        server->ScriptAlways("/Demo/PatchInfoClient.txt",
                             testsupport::HttpAction_s::Endless(1u << 20, std::string(4096, '#')).WithDrip(200));
      break;
  }
  uint64_t peakMiB = 0;
  ASSERT_NO_FATAL_FAILURE(RunMeasured(c.m_nFatal, c.m_pName, peakMiB));
  EXPECT_NE(m_sLog.find(FatalLine(c.m_nFatal)), std::string::npos) << m_sLog;
  EXPECT_EQ(H().GameStarts(), 0);
  if (k_bMemoryChecked) {
    EXPECT_LT(peakMiB, k_nMemoryBoundMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, HostileServers,
                         ::testing::Values(HostileCase_s{"Bombs", Hostile_e::Bombs, 116},
                                           HostileCase_s{"EndlessIndex", Hostile_e::EndlessIndex, 115},
                                           HostileCase_s{"TricklingDescription", Hostile_e::TricklingDescription,
                                                         105}));

namespace {

// The first file served under `folder` of the server tree, as a request path.
std::string ServedPathUnder(Harness_c& h, const std::string& folder) {
  for (const auto& e : fs::recursive_directory_iterator(h.ServerTree() + folder))
    if (e.is_regular_file()) return "/" + fs::relative(e.path(), h.ServerTree()).string();
  return std::string();
}

// Bodies that inflate far past the memory bound (or claim nearly 4 GiB): zeros that
// decompress exactly to their claim (only their digest is wrong). The differences' own
// bounds are above the memory bound: theirs inflates past the larger of the two. Where
// the memory bound is not checked, smaller bombs (still hashed before they are
// inflated) keep the runs short; there the differences' is a claim of a gibibyte over
// a short stream, refused at its claim all the same.
enum class Bomb_e { Zlib, Lzma, Huge, Difference };
constexpr uint32_t k_nBombClaim = k_bMemoryChecked ? 320u << 20 : 48u << 20;
constexpr uint32_t k_nDifferenceBombClaim =
    uint32_t((std::max(RDBHashIndex_c::k_nMaxDiffSize, RDBHashIndex_c::k_nMaxDiffIndexSize) >> 20) + 1) << 20;
static_assert(!k_bMemoryChecked || (k_nBombClaim >> 20) > k_nMemoryBoundMiB);

std::string MakeBomb(Bomb_e bomb) {
  switch (bomb) {
    case Bomb_e::Zlib:
      return testsupport::MakeZeroBomb(false, k_nBombClaim, k_nBombClaim);
    case Bomb_e::Lzma:
      return testsupport::MakeZeroBomb(true, k_nBombClaim, k_nBombClaim);
    case Bomb_e::Huge:
      return testsupport::MakeZeroBomb(false, 64u << 20, 0xFFFF0000u);
    case Bomb_e::Difference:
      return testsupport::MakeZeroBomb(false, k_bMemoryChecked ? k_nDifferenceBombClaim : 1u << 20,
                                       k_bMemoryChecked ? k_nDifferenceBombClaim : 1u << 30);
  }
  return std::string();
}

enum class Target_e { Resource, FourResources, Pack, FileList, HashIndex, Difference, DifferenceIndex };
struct BombCase_s {
  const char* m_pName;
  Target_e m_eTarget;
  Bomb_e m_eBomb;
  int m_nExit;
};

void PrintTo(const BombCase_s& c, std::ostream* os) { *os << c.m_pName; }

class InflatingBodies : public EndToEnd, public ::testing::WithParamInterface<BombCase_s> {};

}  // namespace

// Bodies that inflate past the memory bound (or claim nearly four gibibytes) where one
// of a few megabytes was expected: on resources (alone and four at once), a pack, the
// client-file list, the hash index and both parts of an index difference. Each run
// ends as the refused download calls for (a difference refused is replaced by the
// whole index), never holding 300 MB at once, and leaves no refused file in RDB/.
TEST_P(InflatingBodies, EndWithinBoundedMemory) {
  const BombCase_s& c = GetParam();
  constexpr size_t k_Served = 1200000;  // what the hash index says each resource is
  std::string scenario = k_Game;
  for (int i = 1; i <= 4; ++i)
    scenario +=
        "resource 4:" + std::to_string(i) + " random " + std::to_string(k_Served) + " " + std::to_string(70 + i) + "\n";
  scenario +=
      "resource 5:1 random " + std::to_string(k_Served) + " 80\nresource 5:2 text Packed words.\npack 5:1 5:2\n";
  scenario += "bundle Big mandatory 4:1 4:2 4:3 4:4 5:1 5:2\n";
  // Each bomb is padded to the size of what it replaces, which the hash index gives.
  const std::string bomb = MakeBomb(c.m_eBomb);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), k_Served);
  const bool upgrade = c.m_eTarget == Target_e::Difference || c.m_eTarget == Target_e::DifferenceIndex;
  ASSERT_NO_FATAL_FAILURE(Generate(upgrade ? std::string("previous-version 1.0.0 index=diff\n") + k_Upgrade : scenario,
                                   {{"HTTPMaxRetries", "1"}}));
  const Expected_s& x = H().Expected();
  std::vector<std::string> paths;
  switch (c.m_eTarget) {
    case Target_e::Resource:
      paths = {ResourcePathOf(x, 4, 1)};
      break;
    case Target_e::FourResources:
      for (uint32_t i = 1; i <= 4; ++i) paths.push_back(ResourcePathOf(x, 4, i));
      break;
    case Target_e::Pack:
      paths = {ServedPathUnder(H(), "/rdb/pack")};
      break;
    case Target_e::FileList:
      paths = {"/client/" + x.m_sRootHash.substr(0, 2) + "/" + x.m_sRootHash.substr(2)};
      break;
    case Target_e::HashIndex:
      paths = {"/rdb/full/" + x.m_sRDBHash};
      break;
    case Target_e::Difference:
      paths = {ServedPathUnder(H(), "/rdb/diff")};
      break;
    case Target_e::DifferenceIndex:
      paths = {ServedPathUnder(H(), "/rdb/diffidx")};
      break;
  }
  for (const std::string& path : paths) {
    ASSERT_FALSE(path.empty());
    const uintmax_t served = fs::file_size(H().ServerTree() + path);
    std::string padded = bomb;
    if (padded.size() < served) padded.append(served - padded.size(), '\0');
    H().SetContent(path, padded);
  }
  uint64_t peakMiB = 0;
  ASSERT_NO_FATAL_FAILURE(RunMeasured(c.m_nExit, c.m_pName, peakMiB));
  if (c.m_nExit != 0) {
    EXPECT_NE(m_sLog.find(FatalLine(c.m_nExit)), std::string::npos) << m_sLog;
    EXPECT_EQ(H().GameStarts(), 0);
  } else {
    ExpectInstalled();
    EXPECT_EQ(H().GameStarts(), 1);
  }
  for (const std::string& path : paths) EXPECT_GE(CountPrefix(H().RequestPaths(), path), 1u);
  // Nothing refused stays where a later run would read it.
  EXPECT_FALSE(fs::exists(H().InstallFile("RDB/RDBDiffIndex.bin")));
  if (c.m_eTarget == Target_e::HashIndex) {
    EXPECT_FALSE(fs::exists(H().InstallFile("RDB/RDBHashIndex.bin")));
  }
  if (k_bMemoryChecked) {
    EXPECT_LT(peakMiB, k_nMemoryBoundMiB) << m_sLog;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, InflatingBodies,
    ::testing::Values(BombCase_s{"ZlibClaimingNearly4GiBOnAResource", Target_e::Resource, Bomb_e::Huge, 116},
                      BombCase_s{"LzmaOnAResource", Target_e::Resource, Bomb_e::Lzma, 116},
                      BombCase_s{"FourAtOnce", Target_e::FourResources, Bomb_e::Zlib, 116},
                      BombCase_s{"OnAPack", Target_e::Pack, Bomb_e::Zlib, 116},
                      BombCase_s{"OnTheClientFileList", Target_e::FileList, Bomb_e::Zlib, 101},
                      BombCase_s{"OnTheHashIndex", Target_e::HashIndex, Bomb_e::Zlib, 115},
                      BombCase_s{"OnTheIndexDifference", Target_e::Difference, Bomb_e::Difference, 0},
                      BombCase_s{"OnThePatchIndex", Target_e::DifferenceIndex, Bomb_e::Difference, 0}));

// A folder the run writes into that takes no file (here a file in its place) ends
// the program at start with status 2 and a message naming that folder.
TEST_F(EndToEnd, AProgramFolderThatCannotBeWrittenEndsWithStatus2NamingIt) {
  for (const char* folder : {"RDB", "Data"}) {
    SCOPED_TRACE(folder);
    NewHarness();
    ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
    fs::remove_all(H().InstallFile(folder));
    ASSERT_TRUE(testsupport::WriteFile(H().InstallFile(folder), "not a folder"));
    std::string log;
    EXPECT_TRUE(H().RunToExit(2, log, 60s)) << log;
    EXPECT_NE(log.find("The folder " + H().InstallFile(folder) + " cannot be written: Not a directory"),
              std::string::npos)
        << log;
    EXPECT_EQ(H().RequestPaths().size(), 0u);
  }
}

// What killed runs left of the files a run streams or saves through a twin (the
// index, the hash index, a download's body) is gone after the next run; the
// player's own copies beside them stay.
TEST_F(EndToEnd, TwinsLeftByKilledRunsAreRemovedByTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(Generate(k_Game));
  const std::vector<std::string> twins = {"RDB/le.idx.tmp.vk~k1LLed", "RDB/RDBHashIndex.bin.tmp.vk~Ab12Cd",
                                          "PatcherSetup.exe.tmp.vk~x9Y8z7", "FileHashes.new.tmp.vk~QQQQQQ"};
  const std::vector<std::string> copies = {"LocalConfig.xml.tmp.backup", "FileHashes.tmp.mine01",
                                           "RDB/le.idx.tmp.old123"};
  fs::create_directories(H().InstallFile("RDB"));
  for (const std::string& t : twins) ASSERT_TRUE(testsupport::WriteFile(H().InstallFile(t), std::string(5000, 't')));
  for (const std::string& c : copies) ASSERT_TRUE(testsupport::WriteFile(H().InstallFile(c), "mine"));
  ASSERT_NO_FATAL_FAILURE(RunToEnd());
  ExpectInstalled();
  for (const std::string& t : twins) EXPECT_FALSE(fs::exists(H().InstallFile(t))) << t;
  for (const std::string& c : copies) EXPECT_EQ(testsupport::ReadFile(H().InstallFile(c)), "mine") << c;
}
