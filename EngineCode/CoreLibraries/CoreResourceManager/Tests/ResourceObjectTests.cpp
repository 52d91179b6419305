// Resource objects requested through the manager from a real local database:
// stored copies, downloads from the test server, damaged copies, fallback
// locations, users of many objects and the object cache over a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/ResourceUser.h"
#include "CoreResourceDatabase/Tests/LocalSourceFixture.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ResourceFixtures.h"
#include "TestSupport/TempDir.h"

using localtest::Entry;
using localtest::Entry_s;
using testsupport::RecordingUser_c;
using testsupport::ResourceEventLog_c;
using testsupport::TestObject_c;

namespace {
// Requests objects through the manager and checks what comes back, what the users are told and
// what the database looks like afterwards. Start writes the database folder, puts the bodies to
// download on the test server and creates the manager. A request then completes either before it
// returns or later through jobs and the manager's Update, which Until calls repeatedly. Outcomes
// are read from the object's state and version, from the event log that named users write to, and
// from the manager's counters. TearDown takes the services down in a fixed order.
constexpr uint32_t k_nType = TestObject_c::k_nType;
// An upper bound only: Until returns as soon as its condition holds.
constexpr auto k_Wait = std::chrono::milliseconds(20000);

ResourceID_t Id(uint32_t instance) { return ResourceID_t(k_nType, instance); }
// The bytes of a test object of `instance` with `version`.
std::string Bytes(uint32_t instance, uint32_t version) {
  // The letter depends on the instance, 'b' for 1 and again for 27. Identity and version go into
  // the bytes as well, so a new version gives a new digest and a new download path.
  return testsupport::ObjectBytes(Id(instance), version, std::string(40, char('a' + instance % 26)));
}
// The index expects the digest of the first bytes and the data file holds the second; here they
// are the same, so the copy is good.
Entry_s Stored(uint32_t instance, uint32_t version) {
  return Entry(k_nType, instance, Bytes(instance, version), 0, Bytes(instance, version));
}
// Names the wanted bytes for their digest but passes no stored ones, so the object can only come
// from a download.
Entry_s Missing(uint32_t instance, uint32_t version) {
  return Entry(k_nType, instance, Bytes(instance, version), RDBLOCATIONFLAG_Unnamed01);
}
// A location that serves `target` of the same type in place of `instance`.
Entry_s Fallback(uint32_t instance, uint32_t target) {
  // The content is empty, because a fallback has no bytes of its own.
  Entry_s e = Entry(k_nType, instance, "", RDBLOCATIONFLAG_Fallback);
  e.m_Entry.m_nFile = RDBLOCATIONFILEINDEX_FirstSpecial;
  // For a fallback the size field carries the target's instance, not a byte count: Fallback(5, 6)
  // stores 6 and sends a request for 5 on to resource 6.
  e.m_Entry.m_nSize = target;
  return e;
}

// The fake clock in seconds. It is atomic because the clock function may be called from other
// threads.
std::atomic<uint32_t> g_nNow{1000000};
// Widened to 64 bits before the multiplication: 1000000 seconds are already 10^12 microseconds,
// too many for 32 bits.
int64_t FakeNow() { return int64_t(g_nNow.load()) * 1000000; }  // calendar microseconds

// Counts the hook's calls and what it saw.
class CountingUser_c : public ResourceUser_t {
 public:
  // May run on a job thread, so it leaves its findings in atomics. Empty entries and objects in
  // other states are not counted as ready.
  void OnAllObjectsLoaded(LoadedMap_t& loaded) override {
    uint32_t ready = 0;
    for (const auto& entry : loaded)
      if (entry.second && entry.second->GetState() == e_RDBObjectReady) ++ready;
    // Stored before the call count is raised, so a test that sees a call also sees the ready count
    // that belongs to it.
    m_nReady.store(ready);
    ++m_nCalls;
  }
  std::atomic<uint32_t> m_nCalls{0};
  // The figure of the latest call, not a sum over calls.
  std::atomic<uint32_t> m_nReady{0};
};

// The working folder holds "RDB/" for the manager's local source; the test
// server serves the resources to download.
class ResourceObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a registered constructor a request for this type returns no object.
    TestObject_c::RegisterType();
    m_OldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
    // Inherited proxy settings could send the downloads somewhere other than the local test
    // server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    // A static setting, put back to 2 in TearDown; at 0 a failing download costs the test no
    // waiting time.
    HTTPDelivery_c::SetRetryDelayForTests(0);
    Http().SetBaseURLs(m_Server.Url("/").c_str(), "");
    Http().SetMaxRetries(2);
  }
  // Downloads stop first, then queued jobs finish while the manager they may use still exists,
  // then the manager goes and the job system last.
  void TearDown() override {
    Http().Shutdown();
    if (m_bJobs) {
      JobManager_c::GetInstance().Flush();
      ResourceManager_c::ShutdownInstance();
      JobManager_c::GetInstance().Shutdown();
    }
    // Covers the tests without jobs. After the branch above no manager is left and the call does
    // nothing.
    ResourceManager_c::ShutdownInstance();
    // The clock hook is static too, so it must not outlive the test that set it.
    vkKernel_n::SetCalendarClockForTests(nullptr);
    std::filesystem::current_path(m_OldDir);
    HTTPDelivery_c::SetRetryDelayForTests(2);
  }
  static HTTPManager_c& Http() { return HTTPManager_c::GetInstance(); }
  // Dereferenced without a check, so usable only after Start has made the manager.
  ResourceManager_c& Manager() { return *ResourceManager_c::GetInstance(); }
  LocalRDBSource_c& Local() { return *static_cast<LocalRDBSource_c*>(Manager().FindSource(RDBSOURCEKIND_Local, 0)); }

  // The database (sorted entries), the served bodies, the manager and optionally the download manager and jobs.
  void Start(std::vector<Entry_s> entries, const std::vector<std::pair<uint32_t, uint32_t>>& served, bool http,
             bool jobs) {
    // Has to come before Initialise, which opens the local source over this folder.
    localtest::WriteFolder((m_Dir.Path() / "RDB").string() + "/", std::move(entries));
    // Only the versions listed here can be downloaded; the path follows from the digest, so
    // another version of the same instance is not found there.
    for (const auto& [instance, version] : served)
      m_Server.SetContent(Path(instance, version), Bytes(instance, version));
    if (jobs) {
      ASSERT_TRUE(JobManager_c::GetInstance().Init(4));
    }
    // Set only after Init succeeded, so TearDown does not shut down a job system that never
    // started.
    m_bJobs = jobs;
    ASSERT_TRUE(ResourceManager_c::Initialise(RESMNGRINIT_LocalSource, nullptr, nullptr));
    ASSERT_NE(Manager().FindSource(RDBSOURCEKIND_Local, 0), nullptr);
    if (http) {
      ASSERT_TRUE(Http().Initialise());
    }
  }
  // The URL is built from the content's digest alone, without type or instance. The slash is added
  // for the server's path.
  static std::string Path(uint32_t instance, uint32_t version) {
    return "/" +
           std::string(RDBDownloadQueue_c::BuildResourceURL(localtest::Digest(Bytes(instance, version))).GetCString());
  }
  // The name is the key under which the log counts this user's events, so tests give separate
  // names to users they count apart.
  Ptr_c<ResourceUser_t> User(const char* name) {
    return Ptr_c<ResourceUser_t>::Adopt(new RecordingUser_c(m_Log, name));
  }
  Ptr_c<RDBObject_t> Request(uint32_t instance, uint32_t flags, const Ptr_c<ResourceUser_t>& user) {
    // No existing object is passed in, and the zero offset and length ask for the whole resource.
    return Manager().Request(Id(instance), user, flags, Ptr_c<RDBObject_t>(), 0, 0, 0);
  }
  // Runs the manager's processing pass until `done`.
  bool Until(const std::function<bool()>& done) {
    return testsupport::WaitFor(
        [&] {
          // Update comes before each check, because some completions are delivered only inside
          // this pass and on this thread.
          Manager().Update();
          return done();
        },
        k_Wait);
  }
  // No object counts as version 0, which none of the tests uses, so a missing object fails the
  // comparison and does not crash the test.
  static uint32_t VersionOf(const Ptr_c<RDBObject_t>& object) { return object ? object->GetVersion() : 0; }

  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
  testsupport::HttpTestServer_c m_Server;
  ResourceEventLog_c m_Log;
  // Tells TearDown whether there is a job system to flush and shut down.
  bool m_bJobs = false;
};

TEST_F(ResourceObjectTest, SynchronousAndJobRequestsReturnTheStoredObjects) {
  Start({Stored(1, 3), Stored(2, 4)}, {}, false, true);
  Ptr_c<ResourceUser_t> user = User("user");
  Ptr_c<RDBObject_t> first = Request(1, RESMNGRFLAG_SyncLoad | RESMNGRFLAG_RequireLoaded, user);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetState(), uint32_t(e_RDBObjectReady));
  EXPECT_EQ(VersionOf(first), 3u);
  // No Update has run yet, so the user was told inside the synchronous request itself.
  EXPECT_EQ(m_Log.Count("user"), 1u);

  Ptr_c<ResourceUser_t> later = User("job");
  Ptr_c<RDBObject_t> second = Request(2, 0, later);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Until([&] { return m_Log.Count("job") == 1; }));
  EXPECT_EQ(second->GetState(), uint32_t(e_RDBObjectReady));
  EXPECT_EQ(VersionOf(second), 4u);

  // The cache hands out the one object and tells a new user at once.
  Ptr_c<ResourceUser_t> again = User("again");
  // Object 1 is ready already, so even a request without SyncLoad tells its user before it
  // returns.
  EXPECT_EQ(Request(1, 0, again).Get(), first.Get());
  EXPECT_EQ(m_Log.Count("again"), 1u);
  // Only the repeated request for object 1 is a hit; the first requests for 1 and 2 each created
  // an object.
  EXPECT_EQ(Manager().GetCacheHits(), 1u);
  EXPECT_EQ(Manager().GetObjectsCreated(), 2u);
  // A type without a constructor gives nothing and leaves no entry.
  EXPECT_FALSE(Manager().Request(ResourceID_t(777, 1), user, 0, Ptr_c<RDBObject_t>(), 0, 0, 0));
  EXPECT_EQ(Manager().GetUnregisteredTypeRequests(), 1u);
  EXPECT_EQ(Manager().GetCachedObjectCount(), 2u);
}

// Covers both ways to wait for a download: through Update for a plain request and inside the
// request for a synchronous one.
TEST_F(ResourceObjectTest, MissingCopiesAreDownloadedAndTheirRequestsCompleteOnArrival) {
  Start({Stored(1, 1), Missing(2, 5), Missing(3, 6)}, {{2, 5}, {3, 6}}, true, true);
  // Holds the body back for 100 milliseconds, so the object is handed out well before its content
  // arrives.
  m_Server.Script(Path(2, 5), testsupport::HttpAction_s::Delay(std::chrono::milliseconds(100)));
  Ptr_c<ResourceUser_t> user = User("async");
  Ptr_c<RDBObject_t> pending = Request(2, 0, user);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(Until([&] { return m_Log.Count("async") == 1; }));
  EXPECT_EQ(pending->GetState(), uint32_t(e_RDBObjectReady));
  EXPECT_EQ(VersionOf(pending), 5u);

  // A synchronous request waits for its download.
  Ptr_c<RDBObject_t> waited = Request(3, RESMNGRFLAG_SyncLoad, User("sync"));
  EXPECT_EQ(VersionOf(waited), 6u);
  // One request per resource: neither waiting nor repeated processing passes may ask the server
  // again.
  EXPECT_EQ(m_Server.Log().CountFor(Path(2, 5)), 1u);
  EXPECT_EQ(m_Server.Log().CountFor(Path(3, 6)), 1u);
  // Held to the end of the test body and released before TearDown closes the source.
  ThreadMutexLock_c lock(Local());
  // The download was also written into the local database, so the location now counts as stored.
  EXPECT_TRUE(Local().FindLocation(Id(3), nullptr, false)->IsStored());
}

// The index wants version 7 while the data file holds version 1, so the digest check fails and the
// copy is replaced by a download. No jobs run, so all of this happens within the synchronous
// request.
TEST_F(ResourceObjectTest, DamagedStoredCopyIsFetchedAfresh) {
  testsupport::RecordingPrintBackend_c log;
  Entry_s damaged = Entry(k_nType, 2, Bytes(2, 7), 0, Bytes(2, 1));  // the stored bytes are not the wanted ones
  Start({Stored(1, 1), damaged}, {{2, 7}}, true, false);
  Ptr_c<RDBObject_t> object = Request(2, RESMNGRFLAG_SyncLoad | RESMNGRFLAG_RequireLoaded, User("user"));
  ASSERT_TRUE(object);
  // Version 7 exists only on the server; a 1 here would mean the damaged copy had been accepted.
  EXPECT_EQ(VersionOf(object), 7u);
  EXPECT_TRUE(log.Contains("LocalRDBSource local resource 4242:2 can't be decoded (hash = " +
                           std::string(localtest::Digest(Bytes(2, 7)).ToHexString().GetCString()) + ")."));
  EXPECT_EQ(m_Server.Log().CountFor(Path(2, 7)), 1u);
}

// At most four hops are followed. 5 takes two to reach 1, 9 would need five, and 8 never arrives,
// so the depth limit also ends loops.
TEST_F(ResourceObjectTest, FallbacksServeTheirTargetAndALoopingChainFails) {
  testsupport::RecordingPrintBackend_c log;
  // 5 -> 6 -> 1 is served as 1; 8 names itself; 9 -> 10 -> 11 -> 12 -> 13 -> 1 is one hop too deep.
  Start({Stored(1, 2), Fallback(5, 6), Fallback(6, 1), Fallback(8, 8), Fallback(9, 10), Fallback(10, 11),
         Fallback(11, 12), Fallback(12, 13), Fallback(13, 1)},
        {}, false, false);
  IOBuffer bytes;
  ASSERT_TRUE(Manager().FetchResourceData(Id(5), bytes, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetData()), size_t(bytes.GetSize())), Bytes(1, 2));
  for (uint32_t instance : {8u, 9u}) {
    SCOPED_TRACE(instance);
    EXPECT_FALSE(Manager().FetchResourceData(Id(instance), bytes, 0));
    Ptr_c<ResourceUser_t> user = User("loop");
    Ptr_c<RDBObject_t> object = Request(instance, RESMNGRFLAG_SyncLoad, user);
    // A failed chain still gives an object, marked as not found, unlike a type without a
    // constructor, which gives none.
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetState(), uint32_t(e_RDBObjectNotFound));
  }
  // Failure is reported to users as well: one event for 8 and one for 9, both under the same name.
  EXPECT_EQ(m_Log.Count("loop"), 2u);
  EXPECT_TRUE(log.Contains("fallback chain of 4242:8 is deeper than 4"));

  // Ranges: the rest of the resource from the offset; at or past its end nothing.
  struct Case {
    uint32_t offset;
    uint32_t result;
    std::string bytes;
  } cases[] = {{0, RDBFETCH_Fetched, Bytes(1, 2)},
               {12, RDBFETCH_Fetched, Bytes(1, 2).substr(12)},
               {uint32_t(Bytes(1, 2).size()), RDBFETCH_OutOfRange, ""},
               {100000, RDBFETCH_OutOfRange, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    IOBuffer range;
    // Asks the source directly, to see its result code. The length of 4 does not shorten the
    // result: offset 12 yields everything from byte 12 on.
    EXPECT_EQ(Local().FetchResourceRange(Id(1), range, 0, c.offset, 4), c.result);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(range.GetData()), size_t(range.GetSize())), c.bytes);
  }
}

// A range at or past the resource's end fails at once through request
// processing: no retry, and the good stored copy stays current.
TEST_F(ResourceObjectTest, RangePastTheEndFailsOnceAndLeavesTheCopyCurrent) {
  Start({Stored(1, 2), Stored(2, 2)}, {}, false, false);
  // Taken after Start, so that any change a failed range request makes to the index file shows in
  // the comparison at the end.
  const std::string indexBefore = testsupport::ReadFile((m_Dir.Path() / "RDB" / "le.idx").string());
  const uint32_t size = uint32_t(Bytes(1, 2).size());
  // The first offset is the exact end, the smallest one out of range. Each case has its own
  // resource, so neither meets the object the other left behind.
  const struct {
    uint32_t m_nInstance;
    uint32_t m_nOffset;
  } cases[] = {{1, size}, {2, size + 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_nOffset);
    Ptr_c<RDBObject_t> object = Manager().Request(Id(c.m_nInstance), User("range"), RESMNGRFLAG_SyncLoad,
                                                  Ptr_c<RDBObject_t>(), 0, c.m_nOffset, 4);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetState(), uint32_t(e_RDBObjectNotFound));
    EXPECT_EQ(Local().GetRetryCount(), 0u);
    // Taken anew in each round and released at its end, before the next request.
    ThreadMutexLock_c lock(Local());
    const RDBLocation* location = Local().FindLocation(Id(c.m_nInstance), nullptr, false);
    ASSERT_NE(location, nullptr);
    EXPECT_TRUE(location->IsStored());
    EXPECT_EQ(location->m_nFlags & RDBLOCATIONFLAG_OutOfDate, 0);
  }
  EXPECT_EQ(testsupport::ReadFile((m_Dir.Path() / "RDB" / "le.idx").string()), indexBefore);
  // The copy still serves whole fetches.
  IOBuffer bytes;
  EXPECT_TRUE(Manager().FetchResourceData(Id(1), bytes, 0));
}

// The shutdown preparation runs the processing pass until the outstanding
// requests completed: their users hear of them before the objects are flushed.
TEST_F(ResourceObjectTest, PrepareForShutdownWaitsForOutstandingRequests) {
  Start({Stored(1, 3), Stored(2, 4)}, {}, false, true);
  Ptr_c<ResourceUser_t> user = User("late");
  // Completion runs on this thread only, inside the processing pass.
  Ptr_c<RDBObject_t> first = Request(1, RESMNGRFLAG_NotifyOnOwnerThread, user);
  Ptr_c<RDBObject_t> second = Request(2, RESMNGRFLAG_NotifyOnOwnerThread, user);
  ASSERT_TRUE(first && second);
  // No Update was called since the requests, so the events counted below can only come from the
  // passes made in here.
  ResourceManager_c::PrepareForShutdown();
  EXPECT_FALSE(Manager().HasRecentRequests());
  EXPECT_EQ(m_Log.Count("late"), 2u);
  // The objects outlive the flush because the test still holds them.
  EXPECT_EQ(VersionOf(first), 3u);
  EXPECT_EQ(VersionOf(second), 4u);
  EXPECT_EQ(first->GetState(), uint32_t(e_RDBObjectReady));
}

TEST_F(ResourceObjectTest, UserOfTenObjectsIsToldOnceWhenAllAreLoaded) {
  std::vector<Entry_s> entries{Stored(1, 1)};
  for (uint32_t i = 2; i <= 11; ++i) entries.push_back(Stored(i, i));
  // Requests recorded before the manager exists are loaded in bulk later.
  auto bulk = Ptr_c<CountingUser_c>::Adopt(new CountingUser_c());
  // With no manager there is nothing to load from, so the request returns false but is still
  // recorded. These calls have to stay ahead of Start.
  for (uint32_t i = 2; i <= 11; ++i) EXPECT_FALSE(bulk->Request(Id(i), 0));
  Start(entries, {}, false, true);

  auto user = Ptr_c<CountingUser_c>::Adopt(new CountingUser_c());
  for (uint32_t i = 2; i <= 11; ++i) user->Request(Id(i), 0);
  // Instance 2 is in the list already, so the count stays at 10 in spite of the different flags.
  user->Request(Id(2), RESMNGRFLAG_SyncLoad);  // recorded once
  EXPECT_EQ(user->GetRequestedCount(), 10u);
  user->FinishRequesting();
  ASSERT_TRUE(Until([&] { return user->m_nCalls.load() > 0; }));
  // Lets all remaining jobs and one more pass run, so that a second call of the hook would have
  // happened before the count is checked.
  EXPECT_TRUE(JobManager_c::GetInstance().Flush());
  Manager().Update();
  EXPECT_EQ(user->m_nCalls.load(), 1u);
  EXPECT_EQ(user->m_nReady.load(), 10u);
  EXPECT_TRUE(user->AreAllObjectsLoaded());

  // Works through the recorded list and calls the hook before it returns, so no waiting is needed
  // here.
  bulk->LoadRequestedObjects();
  EXPECT_EQ(bulk->m_nCalls.load(), 1u);
  EXPECT_EQ(bulk->m_nReady.load(), 10u);
  bulk->FinishRequesting();
  EXPECT_TRUE(bulk->AreAllObjectsLoaded());
  bulk->ReleaseObjects();
  EXPECT_EQ(bulk->GetLoadedCount(), 0u);
}

TEST_F(ResourceObjectTest, CacheKeepsRecentlyUsedObjectsWithinTheBudgetAndReleasesOldOnes) {
  // Installed before Start, so the manager takes its start time from the fake clock too.
  vkKernel_n::SetCalendarClockForTests(&FakeNow);
  const uint32_t start = g_nNow.load();
  Start({Stored(1, 1), Stored(2, 2), Stored(3, 3)}, {}, false, false);
  Manager().SetCacheBudgetForTests(1 << 20);
  // No user and no kept pointer: the cache is the only holder, which makes the object unused and
  // open to release.
  Request(1, RESMNGRFLAG_SyncLoad, Ptr_c<ResourceUser_t>());
  Request(2, RESMNGRFLAG_SyncLoad | RESMNGRFLAG_ShortLived, Ptr_c<ResourceUser_t>());
  Request(3, RESMNGRFLAG_SyncLoad, Ptr_c<ResourceUser_t>());
  g_nNow.store(start + 2000000);
  // Renews the last use of 3, so from here on it is 2000000 seconds younger than 1.
  Request(3, 0, Ptr_c<ResourceUser_t>());  // used again now
  // The cursor was at the end of the empty cache: this wrap decides on nothing.
  EXPECT_EQ(Manager().UpdateCache(false), 0u);

  struct Step {
    uint32_t now;  // seconds after the start
    uint64_t budget;
    bool holdThree;
    uint32_t released;
    bool one, two, three;  // still cached afterwards
  } steps[] = {
      {2000000, 1 << 20, false, 1, true, false, true},    // the short-lived one has outlived its time
      {66000000, 1 << 20, false, 1, false, false, true},  // 1 unused for longer than its lifetime
      {66000000, 0, true, 0, false, false, true},         // held: not unused, whatever the budget
      {66000000, 0, false, 1, false, false, false},       // no budget: nothing unused stays
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    g_nNow.store(start + s.now);
    Manager().SetCacheBudgetForTests(s.budget);
    // The extra reference lasts for one round, so 3 is free again for the last step.
    Ptr_c<RDBObject_t> held = s.holdThree ? Manager().FindObject(Id(3)) : Ptr_c<RDBObject_t>();
    EXPECT_EQ(Manager().UpdateCache(true), s.released);
    // These lookups must not count as a use, or 1 would look as recent as 3 in the next step.
    EXPECT_EQ(bool(Manager().FindObject(Id(1))), s.one);
    EXPECT_EQ(bool(Manager().FindObject(Id(2))), s.two);
    EXPECT_EQ(bool(Manager().FindObject(Id(3))), s.three);
  }
  EXPECT_EQ(Manager().GetCachedObjectCount(), 0u);
}

TEST_F(ResourceObjectTest, FlushCacheEmptiesWhatNobodyHolds) {
  Start({Stored(1, 1), Stored(2, 2), Stored(3, 3)}, {}, false, false);
  Ptr_c<RDBObject_t> held = Request(1, RESMNGRFLAG_SyncLoad, Ptr_c<ResourceUser_t>());
  Request(2, RESMNGRFLAG_SyncLoad, Ptr_c<ResourceUser_t>());
  Request(3, RESMNGRFLAG_SyncLoad, Ptr_c<ResourceUser_t>());
  // Made after the requests, so it records only what the flushes print.
  testsupport::RecordingPrintBackend_c log;
  // The argument limits the flush to one type, and 0 means all types. Nothing matches here, so the
  // objects stay and are listed.
  EXPECT_EQ(Manager().FlushCache(k_nType + 1), 0u);  // another type: all kept
  // Each kept object is named by its run-time class.
  EXPECT_TRUE(log.Contains("2: testsupport::TestObject_c"));
  EXPECT_TRUE(log.Contains("1: testsupport::TestObject_c"));
  // Releases 2 and 3; object 1 is still held by the test.
  EXPECT_EQ(Manager().FlushCache(0), 2u);
  EXPECT_EQ(Manager().FindObject(Id(1)).Get(), held.Get());
  EXPECT_EQ(Manager().GetCachedObjectCount(), 1u);
  EXPECT_FALSE(Manager().HasRecentRequests());
  // Drops the last outside reference, so the next flush can release object 1.
  held = Ptr_c<RDBObject_t>();
  EXPECT_EQ(Manager().FlushCache(0), 1u);
  EXPECT_EQ(Manager().GetCachedObjectCount(), 0u);
  EXPECT_EQ(Manager().GetBufferPoolCount(), 0u);
}

TEST_F(ResourceObjectTest, DebugSnapshotListsTheCachedObjectsAndTheirTotals) {
  Start({Stored(1, 1), Stored(2, 2)}, {}, false, false);
  Ptr_c<RDBObject_t> held = Request(1, RESMNGRFLAG_SyncLoad, Ptr_c<ResourceUser_t>());
  Request(2, RESMNGRFLAG_SyncLoad, Ptr_c<ResourceUser_t>());
  // The lists start with 3, 5 and 2 placeholder entries and a reserved field of 7, so the checks
  // show that the snapshot replaces old content and does not append to it.
  std::vector<ResourceManager_c::DebugRequestRecord_s> requests(3);
  std::vector<ResourceManager_c::DebugObjectRecord_s> objects(5);
  HTTPHistory_t history(2);
  ResourceManager_c::DebugStatistics_s statistics;
  statistics.m_nReserved0 = 7;
  Manager().GetDebugSnapshot(requests, objects, history, statistics);
  EXPECT_TRUE(requests.empty());
  HTTPHistory_t direct;
  HTTPManager_c::GetInstance().GetStatistics().GetDownloadHistory(direct);
  EXPECT_EQ(history.size(), direct.size());  // the download manager's, not the two placeholders
  EXPECT_EQ(statistics.m_nReserved0, 0u);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(statistics.m_nCachedObjects, 2u);
  uint64_t memory = 0;
  for (const auto& record : objects) {
    // The cache holds one reference to each object and the test a second one to object 1. The
    // records themselves add none.
    EXPECT_EQ(record.m_nRefCount, record.m_Identity == Id(1) ? 2u : 1u);
    EXPECT_FALSE(record.m_bLoadFailed || record.m_bNotFound);
    memory += record.m_nMemorySize;
  }
  // The total has to equal the sum over the listed objects.
  EXPECT_EQ(statistics.m_nMemoryBytes, memory);
  EXPECT_EQ(statistics.m_nCacheBudget, Manager().GetCacheBudget());
  EXPECT_EQ(statistics.m_nObjectsCreated, Manager().GetObjectsCreated());
}

}  // namespace
