#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "Platform/Kernel/FileLayer.h"
#include "TestSupport/CFHLFixture.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/FileScan/CFHLReader.h"
#include "UpdateManager/FileScan/FileTree.h"
#include "UpdateManager/PatchThread/PatchThread.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CFHLFixture_s;
using testsupport::CFHLNode_s;
using testsupport::Md5Bytes;
namespace fs = std::filesystem;

constexpr auto k_Wait = 10s;

std::string Hex(const std::string& bytes) {
  MD5Digest_t d;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), d);
  return d.ToHexString().GetStdString();
}

// The server path of a content: "/client/" + 2 + "/" + 30 hex digits.
std::string ClientPath(const std::string& hex) { return "/client/" + hex.substr(0, 2) + "/" + hex.substr(2); }

CFHLNode_s FileOf(const std::string& name, const std::string& content) {
  return CFHLNode_s::File(name, static_cast<uint32_t>(content.size()), Md5Bytes(content));
}

std::string FatalText(uint32_t nId) {
  String s;
  GetPatcherText(s, 14000, nId);
  return s.GetStdString();
}

int IgnoreReport(const char*, const char*, int32_t, uint32_t) { return e_AssertContinue; }
void NoSound(const char*) {}

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessDefaults();
    m_OldDir = fs::current_path();
    fs::current_path(m_Dir.Path());
    fs::create_directories(Install());
    fs::create_directories(m_Dir.Path() / "outside");
    g_InstallFolder = String(Install() + "/");
    g_LanguageCode = String("en");
    m_pPreviousHandler = SetAssertHandler(&IgnoreReport);
    AssertResetSites();
    ASPatcher::ResetFatalReportedForTests();
    ASPatcher::SetSoundHook(&NoSound);
    m_pPatcher = std::make_unique<ASPatcher>();
    // The memory manager starts with the first pool; the program has it running before any thread.
    FileEntry_s::Destroy(FileEntry_s::Create());
    HTTPDelivery_c::SetRetryDelayForTests(0);
    HTTPManager_c::GetInstance().SetMaxRetries(1);
    HTTPManager_c::GetInstance().SetBaseURLs(String(m_Server.Url("/")), String());
    ASSERT_TRUE(HTTPManager_c::GetInstance().Initialise());
    m_pTree = std::make_unique<FileTree>();
    m_pTree->SetPatchThread(&m_cThread);
    m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
  }
  void TearDown() override {
    HTTPManager_c::GetInstance().Shutdown();
    HTTPDelivery_c::SetRetryDelayForTests(2);
    HTTPManager_c::GetInstance().SetMaxRetries(1);
    m_pTree.reset();
    m_pPatcher.reset();
    ASPatcher::SetSoundHook(nullptr);
    SetAssertHandler(m_pPreviousHandler);
    fs::current_path(m_OldDir);
    InitProcessDefaults();
  }

  std::string Install() const { return m_Dir.File("install"); }
  std::string In(const std::string& rel) const { return Install() + "/" + rel; }
  std::string ListPath() const { return In("FileHashes"); }
  void Put(const std::string& rel, const std::string& bytes) { ASSERT_TRUE(testsupport::WriteFile(In(rel), bytes)); }
  // Publishes a client file's content on the server.
  void Publish(const std::string& content) { m_Server.SetContent(ClientPath(Hex(content)), content); }
  // Publishes the server list; its digest is the root hash.
  std::string PublishList(const std::string& bytes) {
    m_Server.SetContent(ClientPath(Hex(bytes)), bytes);
    return Hex(bytes);
  }
  std::string Status() { return m_pPatcher->TakeSnapshot().m_sStatusText.GetStdString(); }
  bool Fatal() { return m_pPatcher->TakeSnapshot().m_bFatalError; }

  // A normal scan to its end: e_PatchThreadCheckRDB (or a fatal error) and every download done.
  void RunNormalScan(const std::string& rootHash) {
    ASSERT_TRUE(m_pTree->InitNormal(String(ListPath()), String(rootHash)));
    ASSERT_TRUE(testsupport::WaitFor([&] { return m_cThread.GetState() == e_PatchThreadCheckRDB || Fatal(); }, k_Wait));
    ASSERT_TRUE(testsupport::WaitFor([&] { return HTTPManager_c::GetInstance().GetTaskCount(3) == 0; }, k_Wait));
    // Delivery and notifiers run after a task has left the queue.
    ASSERT_TRUE(testsupport::WaitFor([&] { return m_pTree->AreClientFilesDone(); }, k_Wait));
  }
  size_t Requests(const std::string& content) { return m_Server.Log().CountFor(ClientPath(Hex(content))); }

  testsupport::TempDir_c m_Dir;
  fs::path m_OldDir;
  testsupport::HttpTestServer_c m_Server;
  PatchThread_c m_cThread;
  std::unique_ptr<ASPatcher> m_pPatcher;
  std::unique_ptr<FileTree> m_pTree;
  AssertHandler_t m_pPreviousHandler = nullptr;
};

// ---- Quick scan ----

TEST_F(FileTreeTest, QuickScanTrustsTheKeptListOnlyWhenListAndSpecialFilesMatch) {
  struct Case_s {
    const char* m_pzName;
    bool m_bChangeSpecial;   // the first special file differs from the list
    bool m_bRootDiffers;     // "RootHash" is not the list's digest
    bool m_bUnknownSpecial;  // a special file in neither the list nor on disk
    bool m_bUnlistedOnDisk;  // a special file on disk but not in the list
    bool m_bQuick;
  };
  const Case_s cases[] = {
      {"all match", false, false, false, false, true},
      {"special file changed", true, false, false, false, false},
      {"root hash differs", false, true, false, false, false},
      {"absent from list and disk", false, false, true, false, true},
      {"on disk, not listed", false, false, false, true, false},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzName);
    m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
    m_Server.Log().Clear();
    Put("Stelvar.exe", "game");
    Put("Bin/atiags.dll", "lib");
    CFHLFixture_s f;
    f.m_Root = {FileOf("Stelvar.exe", "game"), CFHLNode_s::Dir("Bin", {FileOf("atiags.dll", "lib")})};
    const std::string list = f.Bytes();
    Put("FileHashes", list);
    if (c.m_bChangeSpecial) Put("Stelvar.exe", "patched");
    SpecialFiles_t files;
    files.m_cFiles = {String("Stelvar.exe"), String("bin\\ATIAGS.dll")};
    if (c.m_bUnknownSpecial) files.m_cFiles.push_back(String("Missing.dll"));
    if (c.m_bUnlistedOnDisk) {
      Put("Extra.dll", "x");
      files.m_cFiles.push_back(String("Extra.dll"));
    }
    const std::string root = c.m_bRootDiffers ? Hex("other") : Hex(list);
    EXPECT_EQ(m_pTree->InitQuick(String(ListPath()), String(root), files), c.m_bQuick);
    EXPECT_EQ(m_cThread.GetState() == e_PatchThreadCheckRDB, c.m_bQuick);
    EXPECT_EQ(m_Server.Log().Count(), 0u);
    if (c.m_bQuick) {
      FileEntry_s* pGame = m_pTree->FindEntry(String("stelvar.EXE"));
      ASSERT_NE(pGame, nullptr);
      EXPECT_EQ(pGame->m_ServerDigest.ToHexString().GetStdString(), Hex("game"));
      EXPECT_EQ(m_pTree->FindEntry(String("Bin")), nullptr);  // the last component names a file
    }
    fs::remove(In("Extra.dll"));
  }
}

// ---- Normal scan ----

TEST_F(FileTreeTest, NormalScanDeletesReusesAndDownloads) {
  // On disk, as the kept list has them.
  Put("same.txt", "same");
  Put("old.txt", "old");
  Put("Gone/only.txt", "gone");
  Put("Keep/listed.txt", "listed");
  Put("Keep/unlisted.txt", "mine");
  Put("src.bin", "wanted content");
  Put("Gui/Main.XML", "<old/>");
  Put("Gui/Main.bxml", "binary");
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("outside/canary.txt"), "canary"));
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("outside/canary2.txt"), "canary2"));
  fs::create_directory_symlink(m_Dir.File("outside"), In("link"));
  fs::create_symlink(m_Dir.File("outside/canary2.txt"), In("flink"));
  CFHLFixture_s local;
  local.m_Root = {FileOf("same.txt", "same"),
                  FileOf("old.txt", "old"),
                  FileOf("src.bin", "wanted content"),
                  FileOf("flink", "canary2"),
                  CFHLNode_s::Dir("Gone", {FileOf("only.txt", "gone")}),
                  CFHLNode_s::Dir("Keep", {FileOf("listed.txt", "listed")}),
                  CFHLNode_s::Dir("Gui", {FileOf("Main.XML", "<old/>")}),
                  CFHLNode_s::Dir("link", {FileOf("canary.txt", "canary")})};
  const std::string localBytes = local.Bytes();
  Put("FileHashes", localBytes);

  CFHLFixture_s server;
  server.m_Root = {FileOf("same.txt", "same"),
                   FileOf("src.bin", "wanted content"),
                   FileOf("copy.bin", "wanted content"),
                   FileOf("twin1.dat", "twin"),
                   FileOf("twin2.dat", "twin"),
                   CFHLNode_s::Dir("Keep", {}),
                   CFHLNode_s::Dir("Gui", {FileOf("Main.XML", "<new/>")})};
  const std::string serverBytes = server.Bytes();
  const std::string root = PublishList(serverBytes);
  Publish("twin");
  Publish("<new/>");
  Publish("wanted content");

  RunNormalScan(root);
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(Status(), FatalText(7));

  EXPECT_FALSE(fs::exists(In("old.txt")));
  EXPECT_FALSE(fs::exists(In("Gone")));  // emptied by the scan
  EXPECT_FALSE(fs::exists(In("Keep/listed.txt")));
  EXPECT_TRUE(fs::exists(In("Keep/unlisted.txt")));  // never listed: the folder stays
  EXPECT_EQ(testsupport::ReadFile(In("copy.bin")), "wanted content");
  EXPECT_EQ(Requests("wanted content"), 0u);  // copied, not downloaded
  EXPECT_EQ(Requests("twin"), 2u);            // equal contents are not merged
  EXPECT_EQ(testsupport::ReadFile(In("twin2.dat")), "twin");
  EXPECT_EQ(testsupport::ReadFile(In("Gui/Main.XML")), "<new/>");
  EXPECT_FALSE(fs::exists(In("Gui/Main.bxml")));
  EXPECT_EQ(testsupport::ReadFile(In("same.txt")), "same");
  // Links: the file link is removed as an entry, nothing is deleted through the folder link.
  EXPECT_FALSE(fs::is_symlink(In("flink")));
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("outside/canary2.txt")), "canary2");
  EXPECT_TRUE(fs::is_symlink(In("link")));
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("outside/canary.txt")), "canary");
  EXPECT_TRUE(m_pPatcher->GetShowEULAFlag());

  // The server's list replaces the kept one once the client files are in.
  EXPECT_EQ(testsupport::ReadFile(ListPath()), localBytes);
  EXPECT_TRUE(m_pTree->CommitServerList());
  EXPECT_EQ(testsupport::ReadFile(ListPath()), serverBytes);
  EXPECT_FALSE(fs::exists(ListPath() + FileTree::k_pzServerListSuffix));

  // The tree answers the game launch's lookups with the server digests.
  FileEntry_s* pMain = m_pTree->FindEntry(String("gui/main.xml"));
  ASSERT_NE(pMain, nullptr);
  EXPECT_EQ(pMain->m_ServerDigest.ToHexString().GetStdString(), Hex("<new/>"));
  EXPECT_EQ(pMain->GetPath().GetStdString(), Install() + "\\Gui\\Main.XML");
}

// Lists that name the program's own files (the database folder, the lock, the
// state files, the list itself): those entries are passed over, so nothing of
// them is downloaded, written or deleted; the rest of the list is followed.
TEST_F(FileTreeTest, ListedEntriesOfTheProgramsOwnFilesArePassedOver) {
  const std::vector<std::pair<std::string, std::string>> own = {
      {"RDB/le.idx", "index"}, {"Lock2.txt", "lock"}, {"status.bin", "state"}, {"PatcherState.bin", "eula"}};
  for (const auto& [path, bytes] : own) Put(path, bytes);
  // The kept list names them too (with the contents on disk), the server's list drops them:
  // a scan that followed either would delete or rewrite them.
  CFHLFixture_s local;
  local.m_Root = {FileOf("Lock2.txt", "lock"), FileOf("status.bin", "state"),
                  CFHLNode_s::Dir("RDB", {FileOf("le.idx", "index")}), FileOf("game.txt", "old game")};
  Put("FileHashes", local.Bytes());
  Put("game.txt", "old game");
  CFHLFixture_s server;
  server.m_Root = {FileOf("PatcherState.bin", "server eula"), FileOf("fileHASHES.new", "bogus"),
                   FileOf("game.txt", "new game"),
                   CFHLNode_s::Dir("rdb", {FileOf("le.idx", "server index"), FileOf("00.rdbdata", "data")})};
  Publish("server eula");
  Publish("bogus");
  Publish("new game");
  Publish("server index");
  Publish("data");
  RunNormalScan(PublishList(server.Bytes()));
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(testsupport::ReadFile(In("game.txt")), "new game");
  for (const auto& [path, bytes] : own) EXPECT_EQ(testsupport::ReadFile(In(path)), bytes) << path;
  EXPECT_FALSE(fs::exists(In("RDB/00.rdbdata")));
  for (const char* content : {"server eula", "bogus", "server index", "data"}) EXPECT_EQ(Requests(content), 0u);
  EXPECT_EQ(m_pTree->FindEntry(String("RDB/le.idx")), nullptr);
  EXPECT_EQ(m_pTree->GetClientFilesQueued(), 1u);
}

TEST_F(FileTreeTest, MoviesOfOtherLanguagesAreSkipped) {
  struct Case_s {
    const char* m_pzLanguage;
    std::vector<std::string> m_cExpected;  // the contents requested
  };
  // Contents named after their files: en and de movies, one outside Movies, one in "movies".
  const Case_s cases[] = {
      {"de", {"de-movie", "other-en", "lower-en"}},
      {"deu", {"en-movie", "de-movie", "other-en", "lower-en"}},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzLanguage);
    m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
    m_Server.Log().Clear();
    g_LanguageCode = String(c.m_pzLanguage);
    CFHLFixture_s server;
    server.m_Root = {CFHLNode_s::Dir(
        "Data", {CFHLNode_s::Dir("Movies", {FileOf("intro-en.bik", "en-movie"), FileOf("intro-de.bik", "de-movie")}),
                 CFHLNode_s::Dir("Other", {FileOf("intro-en.bik", "other-en")}),
                 CFHLNode_s::Dir("Lower", {CFHLNode_s::Dir("movies", {FileOf("intro-en.bik", "lower-en")})})})};
    for (const char* pz : {"en-movie", "de-movie", "other-en", "lower-en"}) Publish(pz);
    RunNormalScan(PublishList(server.Bytes()));
    for (const char* pz : {"en-movie", "de-movie", "other-en", "lower-en"}) {
      const bool bExpected = std::find(c.m_cExpected.begin(), c.m_cExpected.end(), pz) != c.m_cExpected.end();
      EXPECT_EQ(Requests(pz), bExpected ? 1u : 0u) << pz;
    }
    fs::remove_all(In("Data"));
    fs::remove(ListPath() + FileTree::k_pzServerListSuffix);
  }
}

// ---- Refused server lists ----

TEST_F(FileTreeTest, WrongVersionIsFatal114OnlyWhenTheRetriesRunOut) {
  Put("FileHashes", "kept");
  CFHLFixture_s bad;
  bad.m_nVersion = 2;
  bad.m_Root = {FileOf("a.txt", "a")};
  const std::string root = PublishList(bad.Bytes());
  RunNormalScan(root);
  EXPECT_TRUE(Fatal());
  EXPECT_EQ(Status(), FatalText(114));
  EXPECT_EQ(m_Server.Log().CountFor(ClientPath(root)), 2u);  // the first try and one retry
  EXPECT_NE(m_cThread.GetState(), e_PatchThreadCheckRDB);
  EXPECT_EQ(testsupport::ReadFile(ListPath()), "kept");
  EXPECT_FALSE(fs::exists(ListPath() + FileTree::k_pzServerListSuffix));
}

TEST_F(FileTreeTest, ARetryThatBringsAGoodListEndsWithoutFatal) {
  CFHLFixture_s good;
  good.m_Root = {FileOf("a.txt", "a")};
  const std::string bytes = good.Bytes();
  const std::string root = PublishList(bytes);
  Publish("a");
  m_Server.Script(ClientPath(root), testsupport::HttpAction_s::Status(200, std::string("XXXXgarbage")));
  RunNormalScan(root);
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckRDB);
  EXPECT_EQ(testsupport::ReadFile(In("a.txt")), "a");
  EXPECT_EQ(m_Server.Log().CountFor(ClientPath(root)), 2u);
}

TEST_F(FileTreeTest, HostileServerListsAreRefusedWhole) {
  auto hostile = [](const std::string& name) {
    CFHLFixture_s f;
    f.m_Root = {FileOf("fine.txt", "fine"), CFHLNode_s::Dir("d", {FileOf(name, "evil")})};
    return f;
  };
  CFHLFixture_s dotdotDir;
  dotdotDir.m_Root = {CFHLNode_s::Dir("..", {FileOf("outside", "evil")})};
  CFHLFixture_s countPast;
  countPast.m_Root = {FileOf("fine.txt", "fine")};
  countPast.m_nRootCountOverride = 500;
  struct Case_s {
    const char* m_pzName;
    CFHLFixture_s m_List;
  };
  const Case_s cases[] = {
      {"dot dot", hostile("..")},
      {"dot", hostile(".")},
      {"empty", hostile("")},
      {"slash", hostile("a/b")},
      {"backslash", hostile("..\\x")},
      {"colon", hostile("c:x")},
      {"control", hostile("a\x01")},
      {"nul", hostile(std::string("a\0b", 3))},
      {"dot dot folder", dotdotDir},
      {"count past the data", countPast},
      {"too deep", testsupport::NestedCFHL(k_nCFHLMaxDepth + 1)},
  };
  Put("FileHashes", "kept");
  Put("fine.txt", "old fine");
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("outside/canary.txt"), "canary"));
  fs::create_directory_symlink(m_Dir.File("outside"), In("d"));
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzName);
    ASPatcher::ResetFatalReportedForTests();
    m_pPatcher = std::make_unique<ASPatcher>();
    m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
    Publish("evil");
    Publish("fine");
    RunNormalScan(PublishList(c.m_List.Bytes()));
    EXPECT_EQ(Status(), FatalText(101));
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadScanningFiles);
    EXPECT_EQ(testsupport::ReadFile(ListPath()), "kept");
    EXPECT_EQ(testsupport::ReadFile(In("fine.txt")), "old fine");
    EXPECT_EQ(testsupport::ReadFile(m_Dir.File("outside/canary.txt")), "canary");
    EXPECT_TRUE(fs::is_symlink(In("d")));
    EXPECT_EQ(Requests("evil") + Requests("fine"), 0u);
    EXPECT_FALSE(fs::exists(m_Dir.File("outside/outside")));
  }
}

TEST_F(FileTreeTest, TheReaderRefusesEveryCutOfAList) {
  CFHLFixture_s f;
  f.m_Root = {FileOf("a.txt", "a"), CFHLNode_s::Dir("Dir", {FileOf("b.txt", "b"), CFHLNode_s::Dir("E", {})})};
  const std::string bytes = f.Bytes();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(CheckCFHL(p, bytes.size()), e_CFHLValid);
  for (size_t n = 0; n < bytes.size(); ++n) {
    const CFHLCheck_e e = CheckCFHL(p, n);
    EXPECT_NE(e, e_CFHLValid) << n;
    EXPECT_EQ(e, n < 4 ? e_CFHLBadMagic : e_CFHLMalformed) << n;
  }
  EXPECT_EQ(CheckCFHL(reinterpret_cast<const uint8_t*>(testsupport::NestedCFHL(k_nCFHLMaxDepth).Bytes().data()),
                      testsupport::NestedCFHL(k_nCFHLMaxDepth).Bytes().size()),
            e_CFHLValid);
}

TEST_F(FileTreeTest, AMalformedKeptListCountsAsNone) {
  Put("a.txt", "a");
  CFHLFixture_s local;
  local.m_Root = {FileOf("a.txt", "a"), FileOf("..", "x")};
  Put("FileHashes", local.Bytes());
  CFHLFixture_s server;  // names nothing: a kept list that were read would delete a.txt
  const std::string root = PublishList(server.Bytes());
  RunNormalScan(root);
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(testsupport::ReadFile(In("a.txt")), "a");
  EXPECT_TRUE(m_pTree->GetRoot().m_cChildren.empty());
  SpecialFiles_t files;
  files.m_cFiles = {String("a.txt")};
  Put("FileHashes", local.Bytes());
  EXPECT_FALSE(m_pTree->InitQuick(String(ListPath()), String(Hex(local.Bytes())), files));
}

// ---- Files given up ----

TEST_F(FileTreeTest, AGivenUpClientFileKeepsTheOldListAndIsFetchedByTheNextStart) {
  HTTPManager_c::GetInstance().SetMaxRetries(0);
  Put("FileHashes", "kept");
  CFHLFixture_s server;
  server.m_Root = {FileOf("Stelvar.exe", "game"), FileOf("b.txt", "b")};
  const std::string serverBytes = server.Bytes();
  const std::string root = PublishList(serverBytes);
  Publish("b");  // the game is missing on the server for now
  RunNormalScan(root);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckRDB);
  EXPECT_EQ(m_pTree->GetClientFilesFailed(), 1u);
  EXPECT_FALSE(m_pTree->CommitServerList());
  EXPECT_EQ(testsupport::ReadFile(ListPath()), "kept");

  // The next start: the kept list is not the server's, so the quick scan fails and the normal one fetches it.
  Publish("game");
  m_Server.Log().Clear();
  m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
  SpecialFiles_t files;
  files.m_cFiles = {String("Stelvar.exe")};
  EXPECT_FALSE(m_pTree->InitQuick(String(ListPath()), String(root), files));
  RunNormalScan(root);
  EXPECT_EQ(Requests("game"), 1u);
  EXPECT_EQ(Requests("b"), 0u);
  EXPECT_TRUE(m_pTree->CommitServerList());
  EXPECT_EQ(testsupport::ReadFile(ListPath()), serverBytes);
  EXPECT_EQ(testsupport::ReadFile(In("Stelvar.exe")), "game");
  m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
  EXPECT_TRUE(m_pTree->InitQuick(String(ListPath()), String(root), files));
}

}  // namespace

namespace {

// A client file whose body the server damages: one flipped byte or a cut on every
// try is given up (the installed file and the kept list stay), a damage on the
// first try only is retried into place.
TEST_F(FileTreeTest, AClientFileIsWrittenOnlyWithItsListedMd5) {
  struct Case_s {
    const char* m_pName;
    std::string m_sBody;  // what the server sends in place of the content
    bool m_bEveryTry;
  };
  const std::string content = "the game program, version two";
  std::string flipped = content;
  flipped[7] = static_cast<char>(flipped[7] ^ 0x20);
  const Case_s cases[] = {
      {"one byte flipped", flipped, true},
      {"cut short", content.substr(0, content.size() - 4), true},
      {"wrong once, then right", flipped, false},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    ASPatcher::ResetFatalReportedForTests();
    m_pPatcher = std::make_unique<ASPatcher>();
    m_Server.ClearScripts();
    m_Server.Log().Clear();
    m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
    HTTPManager_c::GetInstance().SetMaxRetries(1);
    Put("FileHashes", "kept");
    Put("Stelvar.exe", "the game program, version one");
    CFHLFixture_s server;
    server.m_Root = {FileOf("Stelvar.exe", content)};
    const std::string serverBytes = server.Bytes();
    const std::string root = PublishList(serverBytes);
    Publish(content);
    const testsupport::HttpAction_s damage = testsupport::HttpAction_s::Status(200, c.m_sBody);
    if (c.m_bEveryTry)
      m_Server.ScriptAlways(ClientPath(Hex(content)), damage);
    else
      m_Server.Script(ClientPath(Hex(content)), damage);

    RunNormalScan(root);
    EXPECT_EQ(Requests(content), 2u);  // the first try and its retry
    if (c.m_bEveryTry) {
      EXPECT_EQ(m_pTree->GetClientFilesFailed(), 1u);
      EXPECT_FALSE(m_pTree->CommitServerList());
      EXPECT_EQ(testsupport::ReadFile(In("Stelvar.exe")), "the game program, version one");
      EXPECT_EQ(testsupport::ReadFile(ListPath()), "kept");
    } else {
      EXPECT_EQ(m_pTree->GetClientFilesFailed(), 0u);
      EXPECT_TRUE(m_pTree->CommitServerList());
      EXPECT_EQ(testsupport::ReadFile(In("Stelvar.exe")), content);
      EXPECT_EQ(testsupport::ReadFile(ListPath()), serverBytes);
    }
    // No twin of a refused body is left beside the installed file.
    for (const auto& entry : fs::directory_iterator(Install()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// The list gives a file's own size; the server may send it compressed, with a
// Content-Length, chunked or ended by closing the connection: each is installed on
// the first try.
TEST_F(FileTreeTest, CompressedClientFilesInstallWithAndWithoutContentLength) {
  using Length_e = testsupport::HttpAction_s::Length_e;
  const struct {
    const char* m_pName;
    Length_e m_eLength;
  } lengths[] = {{"Content-Length", Length_e::Correct}, {"chunked", Length_e::Chunked}, {"closed", Length_e::Missing}};
  std::vector<std::string> contents;
  CFHLFixture_s server;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    for (const bool lzma : {false, true}) {
      const std::string content = testsupport::TextBytes(30000 + contents.size());
      const std::string body = lzma ? testsupport::MakeLzmaBuffer(content) : testsupport::MakeZlibBuffer(content);
      ASSERT_LT(body.size(), content.size());
      m_Server.SetContent(ClientPath(Hex(content)), body);
      m_Server.ScriptAlways(ClientPath(Hex(content)), testsupport::HttpAction_s::Length(lengths[i].m_eLength));
      server.m_Root.push_back(FileOf("file" + std::to_string(contents.size()) + ".txt", content));
      contents.push_back(content);
    }
  }
  RunNormalScan(PublishList(server.Bytes()));
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(m_pTree->GetClientFilesFailed(), 0u);
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(lengths[i / 2].m_pName + std::string(i % 2 ? ", LZMA" : ", zlib"));
    EXPECT_EQ(testsupport::ReadFile(In("file" + std::to_string(i) + ".txt")), contents[i]);
    EXPECT_EQ(Requests(contents[i]), 1u);
  }
  EXPECT_TRUE(m_pTree->CommitServerList());
}

// A list the server publishes under another digest than the description's is refused.
TEST_F(FileTreeTest, AServerListWithAnotherDigestIsRefused) {
  HTTPManager_c::GetInstance().SetMaxRetries(0);
  Put("FileHashes", "kept");
  CFHLFixture_s server;
  server.m_Root = {FileOf("b.txt", "b")};
  const std::string root = Hex("another list");
  m_Server.SetContent(ClientPath(root), server.Bytes());
  Publish("b");
  ASSERT_TRUE(m_pTree->InitNormal(String(ListPath()), String(root)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Fatal(); }, k_Wait));
  EXPECT_EQ(Status(), FatalText(101));
  EXPECT_EQ(Requests("b"), 0u);
  EXPECT_FALSE(fs::exists(In("b.txt")));
  EXPECT_EQ(testsupport::ReadFile(ListPath()), "kept");
}

}  // namespace

TEST_F(FileTreeTest, NormalScanDigestsEveryListedFileAsFromFileWould) {
  // Many files of mixed sizes share hashing groups; the odd ones take the other ways.
  CFHLFixture_s local;
  std::vector<std::pair<std::string, std::string>> files;
  for (uint32_t i = 0; i < 300; ++i) {
    std::string content((i * 7919) % 20000, '\0');
    for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>((k * 31 + i) & 0xff);
    files.emplace_back("Data/f" + std::to_string(i), content);
  }
  files.emplace_back("empty.bin", "");
  files.emplace_back("big.bin", std::string((5u << 20) + 3, 'b'));  // more than one group holds
  std::vector<CFHLNode_s> data;
  for (auto& [name, content] : files) {
    Put(name, content);
    if (name.rfind("Data/", 0) == 0) data.push_back(FileOf(name.substr(5), content));
  }
  local.m_Root = {CFHLNode_s::Dir("Data", data), FileOf("empty.bin", ""),
                  // Listed as small, on disk larger than a group's room.
                  CFHLNode_s::File("big.bin", 10, Md5Bytes("x")),
                  // Listed as larger than a group, on disk small.
                  CFHLNode_s::File("small.bin", 6u << 20, Md5Bytes("x")), FileOf("missing.bin", "nothing")};
  Put("small.bin", "small");
  files.emplace_back("small.bin", "small");
  Put("FileHashes", local.Bytes());

  // Groups are hashed on the job manager's threads, as in the program.
  ASSERT_TRUE(JobManager_c::GetInstance().Init(0));
  struct Stop_s {
    ~Stop_s() { JobManager_c::GetInstance().Shutdown(); }
  } cStop;
  ASSERT_TRUE(m_pTree->InitNormal(String(ListPath()), String(Hex("no such list"))));
  for (const auto& [name, content] : files) {
    FileEntry_s* pNode = m_pTree->FindEntry(String(name));
    ASSERT_NE(pNode, nullptr) << name;
    EXPECT_EQ(pNode->m_LocalDigest.ToHexString().GetStdString(), Hex(content)) << name;
  }
  FileEntry_s* pMissing = m_pTree->FindEntry(String("missing.bin"));
  ASSERT_NE(pMissing, nullptr);
  EXPECT_EQ(pMissing->m_LocalDigest, MD5Digest_t());
  EXPECT_EQ(m_pTree->GetByDigest().count(MD5Digest_t()), 1u);
  ASSERT_TRUE(testsupport::WaitFor([&] { return HTTPManager_c::GetInstance().GetTaskCount(3) == 0; }, k_Wait));
}

// The hashing jobs keep their buffers from scan to scan: a second scan of the same
// tree digests every file as it is then, and the way each file is read keeps what
// an open gives (a file held exclusively or a folder: the zero digest; a name in
// another case: the file).
TEST_F(FileTreeTest, NormalScanAgainDigestsEveryFileAsItIsThen) {
  struct Case_s {
    const char* m_pzName;
    std::string m_First;  // listed, and on disk for the first scan
    std::string m_Then;   // on disk for the second scan
  };
  const std::string k_Some(3000, 's');
  const Case_s cases[] = {
      {"same.bin", k_Some, k_Some},
      {"shorter.bin", std::string(5000, 'a'), "short"},
      {"emptied.bin", std::string(700, 'e'), ""},
      {"longer.bin", std::string(900, 'b'), std::string(70000, 'c')},
      // Larger than a group's room, listed small.
      {"beyond.bin", std::string(1000, 'd'), std::string((5u << 20) + 1, 'f')},
  };
  CFHLFixture_s local;
  std::vector<CFHLNode_s> data;
  for (const Case_s& c : cases) {
    Put("Data/" + std::string(c.m_pzName), c.m_First);
    data.push_back(FileOf(c.m_pzName, c.m_First));
  }
  // Many small files around them, so that the cases share groups with others.
  for (uint32_t i = 0; i < 200; ++i) {
    const std::string content(100 + (i * 37) % 3000, static_cast<char>('A' + i % 26));
    Put("Data/n" + std::to_string(i), content);
    data.push_back(FileOf("n" + std::to_string(i), content));
  }
  data.push_back(FileOf("held.bin", "held"));
  data.push_back(FileOf("folder.bin", "folder"));
  data.push_back(FileOf("mixed.bin", "mixed case"));
  Put("Data/held.bin", "held");
  Put("Data/folder.bin", "folder");
  Put("Data/mixed.bin", "mixed case");
  local.m_Root = {CFHLNode_s::Dir("Data", data)};
  Put("FileHashes", local.Bytes());

  ASSERT_TRUE(JobManager_c::GetInstance().Init(0));
  struct Stop_s {
    ~Stop_s() { JobManager_c::GetInstance().Shutdown(); }
  } cStop;
  const auto Digest = [&](const std::string& name) {
    FileEntry_s* pNode = m_pTree->FindEntry(String("Data/" + name));
    return pNode ? pNode->m_LocalDigest.ToHexString().GetStdString() : std::string("not in the tree");
  };
  ASSERT_TRUE(m_pTree->InitNormal(String(ListPath()), String(Hex("no such list"))));
  for (const Case_s& c : cases) EXPECT_EQ(Digest(c.m_pzName), Hex(c.m_First)) << c.m_pzName;
  EXPECT_EQ(Digest("held.bin"), Hex("held"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return HTTPManager_c::GetInstance().GetTaskCount(3) == 0; }, k_Wait));

  for (const Case_s& c : cases) Put("Data/" + std::string(c.m_pzName), c.m_Then);
  fs::remove(In("Data/folder.bin"));
  fs::create_directory(In("Data/folder.bin"));
  fs::rename(In("Data/mixed.bin"), In("Data/MiXed.BIN"));
  const int nHeld =
      vkKernel_n::FileOpen(In("Data/held.bin").c_str(), vkKernel_n::e_FileRead | vkKernel_n::e_FileExclusive);
  ASSERT_GE(nHeld, 0);
  ASSERT_TRUE(m_pTree->InitNormal(String(ListPath()), String(Hex("no such list"))));
  vkKernel_n::FileClose(nHeld);
  for (const Case_s& c : cases) EXPECT_EQ(Digest(c.m_pzName), Hex(c.m_Then)) << c.m_pzName;
  for (uint32_t i = 0; i < 200; ++i)
    EXPECT_EQ(Digest("n" + std::to_string(i)),
              Hex(std::string(100 + (i * 37) % 3000, static_cast<char>('A' + i % 26))));
  EXPECT_EQ(Digest("held.bin"), MD5Digest_t().ToHexString().GetStdString());
  EXPECT_EQ(Digest("folder.bin"), MD5Digest_t().ToHexString().GetStdString());
  EXPECT_EQ(Digest("mixed.bin"), Hex("mixed case"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return HTTPManager_c::GetInstance().GetTaskCount(3) == 0; }, k_Wait));
}
