// The resource manager object: initialisation by flags, the type tests, the
// flag word, the download log, the sub-folder sources and shutting down while
// the periodic cache pass fires.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "CoreIO/File/IOBuffer.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "ResourceManagerTestFixture.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/RecordingPrintBackend.h"

using rmtest::ResourceDatabaseTest;
using testsupport::ReadFile;
namespace fs = std::filesystem;

namespace {

// Drives the manager through the static pair Initialise and ShutdownInstance, mostly over a small
// database in the test's working folder. Files and search paths are set up before Initialise,
// because the manager takes its sources and tables from them there. Results are read back through
// the one process-wide instance, which the base fixture shuts down after each test so that no
// configuration carries over. The test of the flag word makes a manager of its own instead, and
// the last test adds the job system and two static hooks.
class ResourceManagerTest : public ResourceDatabaseTest {};

// The flags are bits: 0x12 is 0x02, which asks for the local source, plus 0x10, which makes that
// source come up without IndexPermitResizing. 0x08 and 0x04 alone give no source at all, because
// both build on the local one.
TEST_F(ResourceManagerTest, InitialiseCreatesTheSourcesItsFlagsAskFor) {
  rmtest::WriteDatabase(Rdb(), {});
  struct Case {
    uint32_t flags;
    uint32_t sources;
    uint32_t setBits;  // of the local source's flag word
    uint32_t clearBits;
  } cases[] = {
      {0x02, 1, 0x18006, 0}, {0x12, 1, 0x10006, LOCALRDBFLAG_IndexPermitResizing},
      {0x08, 0, 0, 0},  // no hash index without a local source
      {0x04, 0, 0, 0},  // nothing merged without a local source
      {0x00, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_TRUE(ResourceManager_c::Initialise(c.flags, nullptr, nullptr));
    ResourceManager_c* m = ResourceManager_c::GetInstance();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->GetSourceCount(), c.sources);  // no server source: no project is configured
    if (c.sources) {
      RDBSource_c* local = m->GetSource(0);
      EXPECT_EQ(local->GetSourceKind(), RDBSOURCEKIND_Local);
      // Masked with the expected bits first, so further bits in the source's flag word do not fail
      // the case.
      EXPECT_EQ(local->GetFlags() & c.setBits, c.setBits);
      EXPECT_EQ(local->GetFlags() & c.clearBits, 0u);
      EXPECT_TRUE(g_bLocalRDBSourceCreated.load());
    }
    // Needed in each round: Initialise keeps an existing manager and would ignore the next case's
    // flags.
    ResourceManager_c::ShutdownInstance();
    EXPECT_EQ(ResourceManager_c::GetInstance(), nullptr);
  }
}

// A second Initialise reports success but changes nothing, so callers can't tell from its result
// whether their flags were taken.
TEST_F(ResourceManagerTest, SecondInitialiseKeepsTheFirstConfiguration) {
  rmtest::WriteDatabase(Rdb(), {});
  ASSERT_TRUE(ResourceManager_c::Initialise(0x02, nullptr, nullptr));
  ResourceManager_c* first = ResourceManager_c::GetInstance();
  EXPECT_TRUE(ResourceManager_c::Initialise(0x12, nullptr, nullptr));
  EXPECT_EQ(ResourceManager_c::GetInstance(), first);
  // The library below reaches the same manager, and none once it is gone.
  EXPECT_EQ(ResourceHost_i::Get(), first);
  ASSERT_EQ(first->GetSourceCount(), 1u);
  // Flags 0x12 would have given a source without this bit, so finding it set shows that the first
  // call's 0x02 is still in force.
  EXPECT_TRUE(first->GetSource(0)->AnyFlagsSet(LOCALRDBFLAG_IndexPermitResizing));
  ResourceManager_c::ShutdownInstance();
  ResourceManager_c::ShutdownInstance();  // none left: nothing happens
  EXPECT_EQ(ResourceManager_c::GetInstance(), nullptr);
  EXPECT_EQ(ResourceHost_i::Get(), nullptr);
}

// 0x0A is 0x02 for the local source plus 0x08 for the hash index, which is read from the database
// folder and so has to be written before Initialise.
TEST_F(ResourceManagerTest, HashIndexFlagBringsTheLocalIndexUpToDate) {
  rmtest::WriteDatabase(Rdb(), {});
  testsupport::HashIndexFixture_s hashes;
  for (uint32_t i = 1; i <= 3; ++i) {
    testsupport::HashEntry_s e;
    e.m_nType = 7;
    e.m_nInstance = i;
    e.m_nSize = 10;
    e.m_Hash = testsupport::FilledDigest(uint8_t(i));
    e.m_nFlags = 1;
    hashes.m_Entries.push_back(e);
  }
  ASSERT_TRUE(testsupport::WriteFile((Rdb() / "RDBHashIndex.bin").string(), hashes.Bytes()));
  ASSERT_TRUE(ResourceManager_c::Initialise(0x0A, nullptr, nullptr));
  LocalRDBSource_c* local = Local();
  ASSERT_NE(local, nullptr);
  // WriteDatabase put the anchor 1:1 in le.idx, but the hash index does not list it. A count of 3
  // and not 4 shows that the update also drops entries the hash index lacks.
  EXPECT_EQ(local->GetIndexTable().GetIndexCount(), 3u);  // exactly the hash index's resources
  // Locations are looked up under the source's lock, as the returned pointer leads into its index.
  ThreadMutexLock_c lock(*local);
  EXPECT_NE(local->FindLocation(ResourceID_t(7, 2), nullptr, false), nullptr);
}

// The two type tests are separate sets that overlap: 1010004 is in the stored set only and 1000001
// in the download set only, so neither can stand in for the other.
TEST_F(ResourceManagerTest, TypeTestsAndFlagWord) {
  for (uint32_t type : {1000096u, 1010006u, 1010008u, 1010009u, 1010011u, 1010013u, 1020002u, 1020003u, 1020005u}) {
    EXPECT_TRUE(IsStoredDecompressedType(type)) << type;
    EXPECT_TRUE(IsDownloadDecompressedType(type)) << type;
  }
  EXPECT_TRUE(IsStoredDecompressedType(1010004));
  EXPECT_FALSE(IsDownloadDecompressedType(1010004));
  EXPECT_FALSE(IsStoredDecompressedType(1000001));
  EXPECT_TRUE(IsDownloadDecompressedType(1000001));

  // The program reads the system's memory figures before the manager is made.
  MemoryManager_n::InitSystemInfo();
  ResourceManager_c m;
  EXPECT_EQ(m.GetFlags(), uint32_t(RESMNGRFLAG_CacheUnusedObjects));
  // The low 16 bits can't be set this way; the word stays as it was.
  m.SetFlags(0x0000FFFF);
  EXPECT_EQ(m.GetFlags(), uint32_t(RESMNGRFLAG_CacheUnusedObjects));
  // SetFlags adds to the word and does not replace it. Of 0x00010001 only 0x10000 arrives, because
  // the 1 lies in the protected low half.
  m.SetFlags(0x00010001);
  EXPECT_EQ(m.GetFlags(), RESMNGRFLAG_CacheUnusedObjects | 0x10000u);
  EXPECT_TRUE(m.AnyFlagsSet(0x10000 | 0x1));
  // ClearFlags has no such limit: everything but 0x10000 goes, the caching flag included.
  m.ClearFlags(0xFFFFFFFF & ~0x10000u);
  EXPECT_EQ(m.GetFlags(), 0x10000u);
  m.EnableObjectCaching();
  EXPECT_TRUE(m.AnyFlagsSet(RESMNGRFLAG_CacheUnusedObjects));
  m.DisableObjectCaching();
  EXPECT_FALSE(m.AnyFlagsSet(RESMNGRFLAG_CacheUnusedObjects));
  EXPECT_TRUE(m.IsOwnerThread());
  // Joined at once, because the lambda refers to the manager on this stack.
  std::thread([&] { EXPECT_FALSE(m.IsOwnerThread()); }).join();
  // A 32-bit process on 64-bit Windows stands for x86_64 here: the budget follows the memory state.
  EXPECT_EQ(m.GetCacheBudget(), MemoryManager_n::IsMemoryConstrained() ? 0u : 0x20000000u);
  EXPECT_EQ(g_nObjectTimeBase.load(), m.GetStartTime());
  EXPECT_FALSE(m.IsAlternateType(5));
  m.AddAlternateType(5);
  EXPECT_TRUE(m.IsAlternateType(5));
  m.RemoveAlternateType(5);
  EXPECT_FALSE(m.IsAlternateType(5));
}

// Type 12 is listed twice and type 13 only under another element name, so the test covers both the
// choice among duplicates and the element filter.
TEST_F(ResourceManagerTest, ReplacementTableIsReadAtInitialise) {
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("ResourceReplacement.xml"),
                                     "<Root><ReplacementByType type=\"12\" instance=\"5\"/>"
                                     "<ReplacementByType type=\"12\" instance=\"6\"/><Other type=\"13\"/></Root>"));
  // The table is looked up through the search paths during Initialise, so the path has to be added
  // first.
  IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
  ASSERT_TRUE(ResourceManager_c::Initialise(0, nullptr, nullptr));
  ResourceID_t id(12, 99);
  id.m_anKey[0] = 1;
  ResourceManager_c::GetInstance()->ApplyReplacement(id);
  EXPECT_EQ(id.m_nInstance, 5u);  // the first of equal types
  // A replacement also clears the key, which was set to 1 above; only the type survives from the
  // request.
  EXPECT_TRUE(id.IsKeyNull());
  ResourceID_t other(13, 99);
  ResourceManager_c::GetInstance()->ApplyReplacement(other);
  EXPECT_EQ(other.m_nInstance, 99u);
}

TEST_F(ResourceManagerTest, DownloadLogLinesAndSwitch) {
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("RDBDownloads.log"), "old contents\n"));
  ASSERT_TRUE(ResourceManager_c::Initialise(0, nullptr, nullptr));
  ResourceManager_c* m = ResourceManager_c::GetInstance();
  // The return value is the resulting state, true here and false for the switch-off below.
  EXPECT_TRUE(m->SetDownloadLog(true));
  EXPECT_EQ(ReadFile(m_Dir.File("RDBDownloads.log")), "");  // truncated
  m->WriteDownloadLog("plain");
  m->WriteDownloadLog("with newline\n");
  m->WriteDownloadLog("with crlf\r\n");
  EXPECT_FALSE(m->SetDownloadLog(false));
  m->WriteDownloadLog("after switch-off");
  const std::string text = ReadFile(m_Dir.File("RDBDownloads.log"));
  const std::string stamp = "[00:00:00] ";
  // Each line gets an 11-character stamp, and a newline only if it has none: 33 characters of
  // stamps plus bodies of 6, 13 and 11 make 63. The line written after the switch-off would make
  // it longer.
  ASSERT_EQ(text.size(), 3 * stamp.size() + std::string("plain\nwith newline\nwith crlf\r\n").size()) << text;
  const std::string bodies[] = {"plain\n", "with newline\n", "with crlf\r\n"};
  size_t at = 0;
  for (const std::string& body : bodies) {
    EXPECT_EQ(text[at], '[');
    // The bracket and eight time characters fill positions 0 to 8, so the closing bracket is at 9.
    // The time itself is not compared.
    EXPECT_EQ(text.substr(at + 9, 2), "] ");
    EXPECT_EQ(text.substr(at + stamp.size(), body.size()), body);
    at += stamp.size() + body.size();
  }
}

// 0x06 is 0x02 for the main source plus 0x04, which adds a source for each sub-folder that holds a
// database.
TEST_F(ResourceManagerTest, SubFoldersBecomeReadOnlySourcesAndStayUntouched) {
  rmtest::WriteDatabase(Rdb(), {{7, 1, "main copy"}});
  rmtest::WriteDatabase(Rdb() / "extra", {{7, 1, "main copy"}});
  ASSERT_TRUE(testsupport::WriteFile((Rdb() / "notafolder.txt").string(), "x"));
  // Keyed by path with the whole content as value, so a file added, removed or changed in the
  // sub-folder shows up as a difference.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(Rdb() / "extra"))
    before[e.path().string()] = ReadFile(e.path().string());

  IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
  ASSERT_TRUE(ResourceManager_c::Initialise(0x06, nullptr, nullptr));
  ResourceManager_c* m = ResourceManager_c::GetInstance();
  ASSERT_EQ(m->GetSourceCount(), 2u);  // the file is no source
  RDBSource_c* extra = m->GetSource(1);
  EXPECT_EQ(extra->GetSourceKind(), RDBSOURCEKIND_Local);
  EXPECT_TRUE(extra->IsEnabled());
  EXPECT_FALSE(extra->IsWriteable());
  // The anchor and resource 7:1.
  EXPECT_EQ(static_cast<LocalRDBSource_c*>(extra)->GetIndexTable().GetIndexCount(), 2u);
  EXPECT_TRUE(extra->AnyFlagsSet(LOCALRDBFLAG_IndexPermitResizing));
  ASSERT_NE(Local(), nullptr);

  // Inserting goes only to the writable source.
  IOBuffer bytes;
  bytes.Write("main copy", 9);
  EXPECT_TRUE(m->InsertResource(ResourceID_t(7, 1), bytes));
  // Shut down before the second snapshot, so that anything a source writes while closing is
  // compared too.
  ResourceManager_c::ShutdownInstance();

  std::map<std::string, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(Rdb() / "extra"))
    after[e.path().string()] = ReadFile(e.path().string());
  EXPECT_EQ(after, before);
}

// The sub-folder holds a valid database, so only the absence of a main source can keep the count
// at 0.
TEST_F(ResourceManagerTest, MergeWithoutALocalMainSourceDoesNothing) {
  rmtest::WriteDatabase(Rdb() / "extra", {});
  IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
  ASSERT_TRUE(ResourceManager_c::Initialise(0, nullptr, nullptr));
  ResourceManager_c* m = ResourceManager_c::GetInstance();
  m->MergeRDBFolders(nullptr);
  EXPECT_EQ(m->GetSourceCount(), 0u);
}

// Each pass records the manager it ran on; it must be the live one.
std::atomic<int> g_nPasses{0};
// Counted here and checked at the end, since passes may run on job threads.
std::atomic<int> g_nPassesOnOtherManagers{0};
// During the final pass of a shutdown GetInstance must still return the manager, or that pass
// counts as one on another manager.
void ObservePass(ResourceManager_c* manager) {
  ++g_nPasses;
  if (manager != ResourceManager_c::GetInstance()) ++g_nPassesOnOtherManagers;
  std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window a shutdown could hit
}

TEST_F(ResourceManagerTest, ShutdownWhileTheCachePassFiresNeverLeavesAPassOnADeletedManager) {
  // The job system has to run before the manager is made, since the periodic passes are its jobs,
  // and it is shut down only after the last manager has gone.
  ASSERT_TRUE(JobManager_c::GetInstance().Init(2));
  ResourceManager_c::SetCachePassIntervalForTests(1);
  ResourceManager_c::SetCachePassObserverForTests(&ObservePass);
  g_nPasses = 0;
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(ResourceManager_c::Initialise(0, nullptr, nullptr));
    // Sleeps of 0 to 3 milliseconds move the shutdown to different points of the periodic pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    const int before = g_nPasses.load();
    ResourceManager_c::ShutdownInstance();
    EXPECT_GT(g_nPasses.load(), before);  // the last pass ran synchronously
  }
  // Read after the last shutdown. A job left behind would raise the count during the following 30
  // milliseconds.
  const int settled = g_nPasses.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_nPasses.load(), settled);  // every periodic job was withdrawn
  EXPECT_EQ(g_nPassesOnOtherManagers.load(), 0);
  EXPECT_TRUE(JobManager_c::GetInstance().Shutdown());
  // The hooks are static and would otherwise stay in place for later tests.
  ResourceManager_c::SetCachePassObserverForTests(nullptr);
  ResourceManager_c::SetCachePassIntervalForTests(0);
}

}  // namespace
