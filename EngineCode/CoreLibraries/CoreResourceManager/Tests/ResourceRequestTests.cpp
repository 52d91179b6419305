// Resource objects and their registry, the replacement table, requests with
// parents, children and weak users, and the sources' request service: retries,
// ranges, the source thread and synchronous waits.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/ResourceRequest.h"
#include "CoreResourceDatabase/ResourceStream.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreResourceManager/ResourceReplacement.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ResourceFixtures.h"
#include "TestSupport/TempDir.h"

using testsupport::FakeRDBSource_c;
using testsupport::RecordingUser_c;
using testsupport::ResourceEventLog_c;
using testsupport::TestObject_c;

namespace {

using RequestPtr = Ptr_c<ResourceRequest_c>;

// Constructing the request also links it up: the object's m_pRequest then points to it and a given
// parent counts it as a child. Completion clears m_pRequest; a test that never completes its
// request clears it by hand.
RequestPtr MakeRequest(const Ptr_c<RDBObject_t>& object, uint32_t flags, const RequestPtr& parent = RequestPtr(),
                       uint32_t offset = 0, uint32_t size = 0) {
  return RequestPtr::Adopt(new ResourceRequest_c(object, flags, parent, offset, size));
}

// With a log, the object records each child's outcome under a name such as "object 4242:10";
// without one, nothing of it reaches the event counts.
Ptr_c<TestObject_c> MakeObject(uint32_t instance, ResourceEventLog_c* log = nullptr) {
  auto object = Ptr_c<TestObject_c>::Adopt(new TestObject_c(ResourceID_t(TestObject_c::k_nType, instance)));
  object->m_pLog = log;
  return object;
}

// The returned pointer is the only strong reference, because requests hold their users weakly. A
// user passed straight into AddUser is therefore gone when that statement ends, which several
// tests use on purpose.
Ptr_c<ResourceUser_t> MakeUser(ResourceEventLog_c& log, const char* name) {
  return Ptr_c<ResourceUser_t>::Adopt(new RecordingUser_c(log, name));
}

// A manager without a local source whose only source is a fake.
class ResourceRequestTest : public ::testing::Test {
 protected:
  // The type is registered first so that the manager can construct test objects. Flags of 0 leave
  // out the local source, so what a request finds depends on the fake alone.
  void SetUp() override {
    TestObject_c::RegisterType();
    ASSERT_TRUE(ResourceManager_c::Initialise(0, nullptr, nullptr));
    m_pSource = new FakeRDBSource_c();
    ASSERT_TRUE(Manager().AddSource(m_pSource, false));
  }
  void TearDown() override { ResourceManager_c::ShutdownInstance(); }
  ResourceManager_c& Manager() { return *ResourceManager_c::GetInstance(); }
  // The stored bytes are a 12-byte header holding the id and version 3, followed by the body, so
  // the default "body" gives 16 bytes. An instance that was never served counts as missing.
  void Serve(uint32_t instance, const std::string& body = "body") {
    const ResourceID_t id(TestObject_c::k_nType, instance);
    m_pSource->Add(id, testsupport::ObjectBytes(id, 3, body));
  }

  // Handed to the manager in SetUp; the fixture keeps a plain pointer and does not delete it.
  FakeRDBSource_c* m_pSource = nullptr;
  ResourceEventLog_c m_Log;
};

TEST(RDBObjectTest, RegistryRefusesNullAndDuplicateConstructorsAndMasksTheAlternateBit) {
  TestObject_c::RegisterType();
  // Created after RegisterType, so the count of one below covers the null registration alone.
  testsupport::AssertRecorder_c asserts;
  testsupport::RecordingPrintBackend_c log;
  EXPECT_FALSE(RDBObject_t::Register(5151, nullptr));
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "a_pfConstructor");
  EXPECT_FALSE(RDBObject_t::Create(ResourceID_t(5151, 1)));  // nothing stored for it

  // Builds a different class from the registered one, so the dynamic_cast below can tell which
  // constructor the registry kept.
  auto other = [](const ResourceID_t& id) { return Ptr_c<RDBObject_t>::Adopt(new RDBDataObject_t(id)); };
  EXPECT_FALSE(RDBObject_t::Register(TestObject_c::k_nType, other));
  EXPECT_TRUE(asserts.Contains("Error during insertion for type 4242"));
  EXPECT_TRUE(log.Contains("ERROR: RDBObject_t::Register() - Error during insertion for type 4242.\n"));

  // The lookup ignores the alternate bit and finds the constructor of type 4242, but the object
  // built keeps the full type, bit included, in its identity.
  Ptr_c<RDBObject_t> alternate =
      RDBObject_t::Create(ResourceID_t(TestObject_c::k_nType | ResourceID_t::k_nAlternateTypeBit, 9));
  ASSERT_TRUE(alternate);
  EXPECT_NE(dynamic_cast<TestObject_c*>(alternate.Get()), nullptr);  // the first registration stayed
  EXPECT_EQ(alternate->GetIdentity().m_nType, TestObject_c::k_nType | ResourceID_t::k_nAlternateTypeBit);
  // A type that nobody registered gives a null pointer.
  EXPECT_FALSE(RDBObject_t::Create(ResourceID_t(777, 1)));
}

TEST(RDBObjectTest, HeaderGivesTheVersionAndStatesReset) {
  Ptr_c<TestObject_c> object = MakeObject(1);
  const std::string bytes = testsupport::ObjectBytes(ResourceID_t(99, 98), 7, "rest");  // ids not checked
  IOBuffer buffer;
  buffer.Write(bytes.data(), uint32_t(bytes.size()));
  EXPECT_TRUE(object->LoadFromBuffer(buffer));
  EXPECT_EQ(object->GetVersion(), 7u);
  EXPECT_STREQ(object->ToString().GetCString(), "Resource 4242:1");
  object->SetState(e_RDBObjectReady);
  // The value is 2^32 + 16: GetDataSize returns the low 32 bits, 0x10, and only GetFullDataSize
  // gives all 64.
  object->SetDataSize(0x100000010ull);
  EXPECT_EQ(object->GetDataSize(), 0x10u);
  // The reset takes the version back to 1, not 0, and clears the whole 64-bit size.
  object->ResetLoadState();
  EXPECT_EQ(object->GetState(), uint32_t(e_RDBObjectIdle));
  EXPECT_EQ(object->GetVersion(), 1u);
  EXPECT_EQ(object->GetFullDataSize(), 0u);

  // The header match leaves a stream of another resource where it was.
  const std::string own = testsupport::ObjectBytes(object->GetIdentity(), 2, "x");
  // Both buffers are rewound after writing, since MatchHeader reads at the current position. A
  // match leaves the position behind the 12-byte header, ready for the body; a mismatch puts it
  // back to 0 so that another reader can start over.
  IOBuffer mine, theirs;
  mine.Write(own.data(), uint32_t(own.size()));
  theirs.Write(bytes.data(), uint32_t(bytes.size()));
  mine.Seek(0, 0);
  theirs.Seek(0, 0);
  EXPECT_TRUE(object->MatchHeader(mine));
  EXPECT_EQ(mine.GetPos(), 12u);
  EXPECT_FALSE(object->MatchHeader(theirs));
  EXPECT_EQ(theirs.GetPos(), 0u);
}

TEST(ResourceReplacementTest, TableFromAFileWithABadLine) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("ResourceReplacement.xml");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before Load opens it.
  std::ofstream(path) << "<Replacements>\n"
                         "  <ReplacementByType type=\"10\" instance=\"100\"/>\n"
                         "  <ReplacementByType type=\"10\" instance=\"101\"/>\n"
                         "  <ReplacementByType type=\"12x\" instance=\"junk\"/>\n"
                         "  <ReplacementByType/>\n"
                         "  <SomethingElse type=\"11\" instance=\"5\"/>\n"
                         "</Replacements>\n";
  ResourceReplacement table(path.c_str());
  ASSERT_TRUE(table.Load());
  EXPECT_TRUE(table.IsLoaded());
  // For type 10 the first entry wins, giving 100 and not 101. "12x" is read as 12 and "junk" as 0,
  // so 12:7 becomes 12:0, and the element without attributes maps type 0 to instance 0. Type 11
  // sits in an element of another name and 13 is absent, so both pass through.
  struct Case {
    uint32_t type, instance, outInstance;
  } cases[] = {{10, 7, 100}, {12, 7, 0}, {0, 7, 0}, {11, 7, 7}, {13, 7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ResourceID_t id(c.type, c.instance);
    // A non-null key shows whether the id was replaced: a replacement comes back with a null key,
    // while an id that passes through keeps 0x1234.
    id.m_anKey[0] = 0x1234;
    const ResourceID_t out = table.Lookup(id);
    EXPECT_EQ(out.m_nType, c.type);
    EXPECT_EQ(out.m_nInstance, c.outInstance);
    EXPECT_EQ(out.IsKeyNull(), c.outInstance != c.instance || c.type == 0);
  }

  std::ofstream(path) << "type=1 instance=2\n";  // not XML
  ResourceReplacement broken(path.c_str());
  EXPECT_FALSE(broken.Load());
  EXPECT_FALSE(broken.IsLoaded());
  // A table that failed to load still answers lookups, returning the id unchanged.
  EXPECT_EQ(broken.Lookup(ResourceID_t(1, 2)).m_nInstance, 2u);
}

TEST_F(ResourceRequestTest, FlagsTheRequestTakesFromItsParentAndItsOwn) {
  // The rows show the precedence. SyncLoad, whether the request's own or inherited, removes
  // FinishOnOwnerThread; without it, FinishOnOwnerThread brings NotifyOnOwnerThread along.
  // NotifyOnOwnerThread passes from parent to child, NoMissingReport does not.
  struct Case {
    uint32_t parentFlags, flags, expected;
  } cases[] = {
      {0, RESMNGRFLAG_FinishOnOwnerThread | RESMNGRFLAG_SyncLoad, RESMNGRFLAG_SyncLoad},
      {0, RESMNGRFLAG_FinishOnOwnerThread, RESMNGRFLAG_FinishOnOwnerThread | RESMNGRFLAG_NotifyOnOwnerThread},
      {RESMNGRFLAG_SyncLoad, RESMNGRFLAG_FinishOnOwnerThread, RESMNGRFLAG_SyncLoad},
      {RESMNGRFLAG_NotifyOnOwnerThread, 0, RESMNGRFLAG_NotifyOnOwnerThread},
      {RESMNGRFLAG_NoMissingReport, 0, 0},
  };
  for (const Case& c : cases) {
    Ptr_c<TestObject_c> parentObject = MakeObject(1), object = MakeObject(2);
    RequestPtr parent = MakeRequest(parentObject, c.parentFlags);
    RequestPtr child = MakeRequest(object, c.flags, parent);
    EXPECT_EQ(child->GetFlags(), c.expected) << c.parentFlags << " " << c.flags;
    EXPECT_EQ(object->m_pRequest, child);
    EXPECT_EQ(parent->CountChildren(false), 1u);
    EXPECT_EQ(child->CountParents(true), 1u);
    EXPECT_FALSE(parent->AddChild(child));  // its object is below already
    EXPECT_EQ(parent->CountChildren(false), 1u);
    // These requests never complete, so the links that completion would drop are undone here:
    // first parent and child, then each object's pointer to its request.
    child->RemoveFromParent(parent);
    object->m_pRequest = RequestPtr();
    parentObject->m_pRequest = RequestPtr();
  }
}

TEST_F(ResourceRequestTest, UsersAreToldOnceLastAddedFirstAndGoneUsersAreSkipped) {
  Ptr_c<TestObject_c> object = MakeObject(1);
  RequestPtr request = MakeRequest(object, 0);
  Ptr_c<ResourceUser_t> first = MakeUser(m_Log, "first"), second = MakeUser(m_Log, "second");
  request->AddUser(first);
  request->AddUser(second);
  // Adding a user again does not move it either: "first" keeps its older place and is told after
  // "second".
  request->AddUser(first);  // kept once
  {
    Ptr_c<ResourceUser_t> gone = MakeUser(m_Log, "gone");
    request->AddUser(gone);
  }
  // No source serves this object, so the test sets the loaded state itself; Complete then takes it
  // from Loaded to Ready.
  object->SetState(e_RDBObjectLoaded);
  EXPECT_TRUE(request->Complete());
  EXPECT_EQ(object->GetState(), uint32_t(e_RDBObjectReady));
  EXPECT_EQ(object->m_nFinishCount.load(), 1u);
  EXPECT_FALSE(object->m_pRequest);
  const auto events = m_Log.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].m_Who, "second");
  EXPECT_EQ(events[1].m_Who, "first");
  EXPECT_TRUE(events[0].m_bLoaded);

  // Detaching the last user of a request without parents abandons it.
  RequestPtr other = MakeRequest(MakeObject(2), 0);
  other->AddUser(first);
  other->Detach(first, RequestPtr());
  EXPECT_TRUE(other->AnyFlagsSet(RESMNGRFLAG_Abandoned));
  // An abandoned request is not completed here, so its object's link back to it has to be cleared
  // by hand.
  other->GetObject()->m_pRequest = RequestPtr();
}

TEST_F(ResourceRequestTest, ParentWithThreeChildrenCompletesOnceAfterThem) {
  Ptr_c<TestObject_c> parentObject = MakeObject(10, &m_Log);
  Serve(10);
  RequestPtr parent = MakeRequest(parentObject, 0);
  Ptr_c<ResourceUser_t> user = MakeUser(m_Log, "user");
  parent->AddUser(user);
  RequestPtr children[3];
  for (uint32_t i = 0; i < 3; ++i) {
    Serve(11 + i);
    children[i] = MakeRequest(MakeObject(11 + i), 0, parent);
  }
  children[2]->AddUser(MakeUser(m_Log, "child user"));  // gone before the end
  EXPECT_EQ(parent->CountChildren(true), 3u);

  // The parent's bytes arrive first: it is loaded but waits in the finished list.
  m_pSource->ProcessRequest(parent);
  EXPECT_EQ(parentObject->GetState(), uint32_t(e_RDBObjectWaitingForChildren));
  EXPECT_EQ(Manager().GetFinishedCount(), 1u);
  // Update returns true while a request is still waiting in the finished list, and false once the
  // list is empty, as the later call shows.
  EXPECT_TRUE(Manager().Update());  // put back: children pending
  EXPECT_EQ(Manager().GetFinishedCount(), 1u);
  EXPECT_EQ(m_Log.Count("user"), 0u);

  // Each child completes inside its own ProcessRequest and reports to the parent's object at once.
  // The parent's user hears nothing until the next Update completes the parent.
  for (RequestPtr& child : children) m_pSource->ProcessRequest(child);
  EXPECT_EQ(m_Log.Count("object 4242:10"), 3u);
  EXPECT_EQ(m_Log.Count("user"), 0u);
  EXPECT_EQ(m_Log.Count("child user"), 0u);
  EXPECT_FALSE(Manager().Update());
  EXPECT_EQ(Manager().GetFinishedCount(), 0u);
  const auto events = m_Log.Events();
  // Three child reports to the parent's object plus one call to the user, which must come last.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().m_Who, "user");
  EXPECT_TRUE(events.back().m_bLoaded);
  EXPECT_EQ(parentObject->GetState(), uint32_t(e_RDBObjectReady));
  EXPECT_EQ(parentObject->m_nFinishCount.load(), 1u);
  // Completion releases the links on both sides, so neither parent nor children keep the other
  // listed.
  EXPECT_EQ(parent->CountChildren(false), 0u);
  for (RequestPtr& child : children) EXPECT_EQ(child->CountParents(false), 0u);
}

TEST_F(ResourceRequestTest, FailedChildIsReportedToTheParentsObjectOnly) {
  Ptr_c<TestObject_c> parentObject = MakeObject(20, &m_Log);
  RequestPtr parent = MakeRequest(parentObject, 0);
  parent->AddUser(MakeUser(m_Log, "kept"));
  Ptr_c<ResourceUser_t> user = MakeUser(m_Log, "user");
  parent->AddUser(user);
  RequestPtr child = MakeRequest(MakeObject(21), 0, parent);
  testsupport::RecordingPrintBackend_c log;
  // Instance 21 was never served, so the fetch finds nothing and the failure passes up to the
  // parent's object.
  m_pSource->ProcessRequest(child);  // the source does not have it
  EXPECT_EQ(child->GetObject()->GetState(), uint32_t(e_RDBObjectNotFound));
  EXPECT_TRUE(log.Contains("RDBSource_c::ProcessRequest. Resource 4242:21 does not exist"));
  EXPECT_TRUE(log.Contains("Resource 4242:20 requested child resource 4242:21 which does not exist"));
  // The parent never goes through the source; its loaded state is set by hand. Its user is told of
  // success, because a missing child does not make the parent itself fail.
  parentObject->SetState(e_RDBObjectLoaded);
  EXPECT_TRUE(parent->Complete());
  const auto events = m_Log.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].m_Who, "object 4242:20");
  EXPECT_FALSE(events[0].m_bLoaded);
  EXPECT_EQ(events[1].m_Who, "user");  // the gone user "kept" is not called
  EXPECT_TRUE(events[1].m_bLoaded);
}

TEST_F(ResourceRequestTest, RetriesRangesAndSilentMisses) {
  // Served data is 12 + 38 = 50 bytes. Each script entry answers one fetch, and fetches beyond the
  // script are served normally. An answer of 2 is tried again up to three fetches in total; 1 and
  // 4 end the request at once. A range from 10 with size 100 is cut to 50 - 10 = 40 bytes, while
  // one starting at 50 has nothing to give and uses up its three fetches.
  struct Case {
    const char* name;
    std::initializer_list<uint32_t> script;
    uint32_t flags;
    uint32_t offset, size;
    uint32_t fetches;
    uint32_t state;
    uint64_t dataSize;
    bool logged;
  } cases[] = {
      {"fails twice, then serves", {2, 2}, RESMNGRFLAG_SyncLoad, 0, 0, 3, e_RDBObjectReady, 12 + 38, false},
      // Without a writable local source the out-of-date mark fails on the third failure.
      {"keeps failing", {2, 2, 2}, RESMNGRFLAG_SyncLoad, 0, 0, 3, e_RDBObjectNotFound, 0, false},
      {"a range past its end is cut", {}, 0, 10, 100, 1, e_RDBObjectReady, 40, false},
      {"a range at its end fails", {}, RESMNGRFLAG_SyncLoad, 50, 10, 3, e_RDBObjectNotFound, 0, false},
      {"missing, silenced", {1}, RESMNGRFLAG_NoMissingReport, 0, 0, 1, e_RDBObjectNotFound, 0, false},
      {"missing", {4}, 0, 0, 0, 1, e_RDBObjectNotFound, 0, true},
  };
  uint32_t instance = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(instance, std::string(38, 'b'));
    m_pSource->Script(c.script);
    // The fetch counter runs on over all cases, so only the difference belongs to this one.
    const uint32_t before = m_pSource->FetchCount();
    Ptr_c<TestObject_c> object = MakeObject(instance++);
    RequestPtr request = MakeRequest(object, c.flags, RequestPtr(), c.offset, c.size);
    request->AddUser(MakeUser(m_Log, "weak"));
    // The case name doubles as the user's name. The event log is shared by all cases and not
    // cleared, so the names must stay distinct for the count of one to hold.
    Ptr_c<ResourceUser_t> user = MakeUser(m_Log, c.name);
    request->AddUser(user);
    // A new recorder for each case keeps an earlier case's message from being taken for this
    // one's.
    testsupport::RecordingPrintBackend_c log;
    m_pSource->ProcessRequest(request);
    EXPECT_EQ(m_pSource->FetchCount() - before, c.fetches);
    EXPECT_EQ(object->GetState(), c.state);
    EXPECT_EQ(object->GetFullDataSize(), c.dataSize);
    EXPECT_EQ(log.Contains("RDBSource_c::ProcessRequest. Resource"), c.logged);
    EXPECT_EQ(m_Log.Count(c.name), 1u);  // told in every case
    EXPECT_FALSE(object->m_pRequest);
  }
  EXPECT_EQ(m_Log.Count("weak"), 0u);
}

TEST_F(ResourceRequestTest, SyncLoadCompletesWhenItsWaitRunsTheUpdateThatFinishesAChild) {
  Serve(40);
  Ptr_c<TestObject_c> parentObject = MakeObject(40, &m_Log);
  RequestPtr parent = MakeRequest(parentObject, RESMNGRFLAG_SyncLoad);
  parent->AddUser(Ptr_c<ResourceUser_t>());  // ignored
  Ptr_c<ResourceUser_t> user = MakeUser(m_Log, "user");
  parent->AddUser(user);
  // A child loaded earlier whose completion waits in the finished list.
  Ptr_c<TestObject_c> childObject = MakeObject(41);
  RequestPtr child = MakeRequest(childObject, 0);
  // The child was made without a parent and is linked afterwards, which must happen before the
  // parent is processed, or the parent would have nothing to wait for.
  ASSERT_TRUE(child->AddToParent(parent));
  childObject->SetState(e_RDBObjectLoaded);
  Manager().AddFinishedRequest(child);

  // The load runs on another thread while this one only waits and never calls Update. The child
  // can therefore finish only if the waiting load runs the update itself.
  auto done = std::async(std::launch::async, [&] { m_pSource->ProcessRequest(parent); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the synchronous load did not complete";
    // The future of std::async blocks in its destructor until the task ends, so merely failing
    // would hang the test run; aborting ends it.
    std::abort();
  }
  EXPECT_EQ(parentObject->GetState(), uint32_t(e_RDBObjectReady));
  EXPECT_EQ(m_Log.Count("object 4242:40"), 1u);
  EXPECT_EQ(m_Log.Count("user"), 1u);
  EXPECT_EQ(Manager().GetFinishedCount(), 0u);
}

TEST_F(ResourceRequestTest, SourceThreadServesQueuedRequestsThroughJobs) {
  // The job manager is running before the source thread starts, since that thread's requests are
  // served through jobs.
  ASSERT_TRUE(JobManager_c::GetInstance().Init(2));
  ASSERT_TRUE(m_pSource->StartThread());
  Ptr_c<TestObject_c> parentObject = MakeObject(50, &m_Log);
  Serve(50);
  RequestPtr parent = MakeRequest(parentObject, 0);
  Ptr_c<ResourceUser_t> user = MakeUser(m_Log, "user");
  parent->AddUser(user);
  std::vector<RequestPtr> children;
  for (uint32_t i = 1; i <= 6; ++i) {
    Serve(50 + i);
    children.push_back(MakeRequest(MakeObject(50 + i), 0, parent));
  }
  // Set before anything is queued, so the first two fetches fail whichever requests they belong
  // to. Even if both hit the same request, it stays below the three failures that would end it.
  m_pSource->Script({2, 2});  // the first fetches fail and are posted again
  m_pSource->Enqueue(parent);
  for (RequestPtr& child : children) m_pSource->Enqueue(child);
  // Drops the test's own references; the queued requests must stay alive without them.
  children.clear();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_Log.Count("user") == 0 && std::chrono::steady_clock::now() < deadline) {
    // The parent completes only through Update, so this thread has to keep calling it. The
    // deadline makes a lost request fail the checks below instead of looping forever.
    Manager().Update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(m_Log.Count("user"), 1u);
  EXPECT_EQ(m_Log.Count("object 4242:50"), 6u);
  EXPECT_EQ(parentObject->GetState(), uint32_t(e_RDBObjectReady));
  EXPECT_EQ(m_pSource->GetRetryCount(), 2u);
  EXPECT_EQ(m_pSource->GetPendingRequestCount(), 0u);
  // Every job has ended before the manager goes.
  EXPECT_TRUE(JobManager_c::GetInstance().Flush());
  // The source stops before the job manager shuts down, so that no new job can be posted to a
  // manager that is gone.
  m_pSource->Stop();
  EXPECT_TRUE(JobManager_c::GetInstance().Shutdown());
}

TEST_F(ResourceRequestTest, LocalAndRemoteStreams) {
  testsupport::TempDir_c dir;
  std::string content;
  // Each byte's value is its own offset, so a read from the wrong place shows up in the
  // comparison. The file is written in binary mode because Windows would otherwise expand byte 10
  // into two.
  for (int i = 0; i < 200; ++i) content += char(i);
  const std::string path = dir.File("data.bin");
  std::ofstream(path, std::ios::binary) << content;

  ResourceStream_c stream;
  // The window covers file bytes 50 to 149. Three reads of 30 leave 10, and the next read returns
  // 0 although the file goes on for another 50 bytes.
  ASSERT_TRUE(stream.OpenLocal(path.c_str(), 50, 100, IOFILEFLAG_Read));
  char chunk[100];
  std::string read;
  for (uint32_t expected : {30u, 30u, 30u, 10u, 0u}) {
    const uint32_t n = stream.Read(chunk, 30);
    EXPECT_EQ(n, expected);
    read.append(chunk, n);
  }
  EXPECT_EQ(read, content.substr(50, 100));

  // Offsets count within the 100-byte window. From the end, -40 lands on 60 and leaves 40 bytes;
  // -10 from the start is held at 0, and 200 is held at the end. Seek returns true even when it
  // has to limit the position.
  struct Case {
    int64_t offset;
    int origin;
    uint32_t bytes;
    uint32_t from;  // window offset of the first byte
  } cases[] = {{-40, 2, 40, 60}, {-10, 0, 100, 0}, {5, 1, 95, 5}, {200, 0, 0, 0}, {0, 2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The case before has read to the end, so a seek relative to the current position needs a
    // rewind first: 0 + 5 leaves 95 bytes.
    if (c.origin == 1) stream.Seek(0, 0);
    EXPECT_TRUE(stream.Seek(c.offset, c.origin));
    const uint32_t n = stream.Read(chunk, 100);
    EXPECT_EQ(n, c.bytes);
    EXPECT_EQ(std::string(chunk, n), content.substr(50 + c.from, n));
  }

  // Opening again replaces the earlier window, and k_nWholeFile takes its size from the file.
  ASSERT_TRUE(stream.OpenLocal(path.c_str(), 0, ResourceStream_c::k_nWholeFile, IOFILEFLAG_Read));
  EXPECT_EQ(stream.GetWindowSize(), 200u);
  EXPECT_FALSE(stream.OpenLocal(dir.File("missing.bin").c_str(), 0, 10, IOFILEFLAG_Read));

  // With no source behind it, a remote stream reads 0 bytes despite its window of 100.
  stream.OpenRemote(nullptr, 7, 100);
  EXPECT_EQ(stream.Read(chunk, 10), 0u);
  stream.Close();
  EXPECT_EQ(stream.GetRemoteHandle(), 0u);

  m_pSource->SetStreamAnswer(1);
  EXPECT_EQ(stream.Open(ResourceID_t(3, 3)), 1u);
  EXPECT_EQ(stream.GetIdentity(), ResourceID_t(3, 3));
  // A disabled source is not asked at all: Open returns 0 and the stream count stays at the 1 from
  // the call before.
  m_pSource->ClearFlags(RDBSOURCEFLAG_Enabled);
  EXPECT_EQ(stream.Open(ResourceID_t(3, 3)), 0u);
  EXPECT_EQ(m_pSource->StreamCount(), 1u);
}

}  // namespace
