// The manager's walks over its sources: by kind, by the enabled bit, the fetch
// walk's result codes and message, index rewrites, streams, ranged fetches and
// the name look-ups.

#include <gtest/gtest.h>

#include <string>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceManager/ResourceManager.h"
#include "ResourceManagerTestFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ResourceFixtures.h"

using rmtest::ResourceDatabaseTest;
using testsupport::FakeRDBSource_c;

namespace {

// Tail of the message for a resource no source holds; the fetch walk test puts "Resource 5:6 " in
// front of it to match the whole text.
const std::string k_Missing = "does not exist in any available RDB sources";

// Takes GetSize() bytes from the start of the buffer, so zero bytes inside the data are kept and
// an empty buffer gives an empty string.
std::string Bytes(IOBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), size_t(buffer.GetSize()));
}

// SetUp starts no manager here: each test calls Start first, with or without the local source, and
// then adds its fakes behind it.
class ResourceManagerSourcesTest : public ResourceDatabaseTest {
 protected:
  ResourceManager_c& Manager() { return *ResourceManager_c::GetInstance(); }
  // A manager with the fixture's local source (flags 0x02) or with none.
  void Start(bool local) {
    // The database has to be on disk before Initialise, which opens the local source over it.
    if (local) rmtest::WriteDatabase(Rdb(), {{7, 1, "seven"}});
    ASSERT_TRUE(ResourceManager_c::Initialise(local ? 0x02 : 0x00, nullptr, nullptr));
  }
  // The pointer stays usable by the test after the manager has listed it, so that answers can be
  // scripted and fetches counted.
  FakeRDBSource_c* AddFake(uint32_t kind, uint32_t flags = RDBSOURCEFLAG_Enabled) {
    auto* source = new FakeRDBSource_c(kind, flags);
    // False lists the source behind those already there; tests that depend on the order of the
    // walk rely on this.
    EXPECT_TRUE(Manager().AddSource(source, false));
    return source;
  }
};

TEST_F(ResourceManagerSourcesTest, FindSourceCountsByKindWhetherEnabledOrNot) {
  Start(true);
  FakeRDBSource_c* base = AddFake(RDBSOURCEKIND_Base);
  FakeRDBSource_c* server = AddFake(RDBSOURCEKIND_Server, 0);  // not enabled
  FakeRDBSource_c* second = AddFake(RDBSOURCEKIND_Base);
  // The second argument is a zero-based position among sources of the same kind. The server source
  // listed between the two base sources is not counted, so base is (0, 0), second is (0, 1) and
  // (0, 2) is null.
  EXPECT_EQ(Manager().FindSource(2, 0), Local());
  EXPECT_EQ(Manager().FindSource(2, 1), nullptr);
  EXPECT_EQ(Manager().FindSource(1, 0), server);
  EXPECT_EQ(Manager().FindSource(0, 0), base);
  EXPECT_EQ(Manager().FindSource(0, 1), second);
  EXPECT_EQ(Manager().FindSource(0, 2), nullptr);
  EXPECT_FALSE(Manager().AddSource(base, true));  // listed already

  // The disabled server source is never asked for bytes.
  server->Add(ResourceID_t(9, 9), "server");
  IOBuffer out;
  EXPECT_EQ(Manager().FetchFromSources(ResourceID_t(9, 9), out, RESMNGRFLAG_NoMissingReport), 1);
  EXPECT_EQ(server->FetchCount(), 0u);
}

// Answer 1 sends the walk on to the next source. Answers 2 and 3 end it and are returned as they
// are; 4 ends it too but comes back as 1, without the missing message. 0 means the bytes were
// delivered.
TEST_F(ResourceManagerSourcesTest, FetchWalkResultCodes) {
  struct Case {
    const char* name;
    uint32_t firstFlags;
    uint32_t firstAnswer;  // for a resource it does not hold
    bool secondHolds;
    uint32_t flags;
    int32_t result;
    uint32_t secondAsked;
    bool logged;
    std::string bytes;
  } cases[] = {
      {"both answer not here", RDBSOURCEFLAG_Enabled, 1, false, 0, 1, 1, true, ""},
      {"not here, silenced", RDBSOURCEFLAG_Enabled, 1, false, RESMNGRFLAG_NoMissingReport, 1, 1, false, ""},
      {"not found stops the walk", RDBSOURCEFLAG_Enabled, 4, true, 0, 1, 0, false, ""},
      {"failed is returned", RDBSOURCEFLAG_Enabled, 2, true, 0, 2, 0, false, ""},
      {"download under way is returned", RDBSOURCEFLAG_Enabled, 3, true, 0, 3, 0, false, ""},
      {"the next source serves", RDBSOURCEFLAG_Enabled, 1, true, 0, 0, 1, false, "second"},
      {"a disabled source is passed over", 0, 2, true, 0, 0, 1, false, "second"},
  };
  // No local source, so the two fakes of each row are the whole walk and the fetch counts are
  // exact.
  Start(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRDBSource_c* first = AddFake(RDBSOURCEKIND_Base, c.firstFlags);
    FakeRDBSource_c* second = AddFake(RDBSOURCEKIND_Base);
    first->SetMissingAnswer(c.firstAnswer);
    if (c.secondHolds) second->Add(ResourceID_t(5, 6), "second");
    // Made anew for each row, so the count of calls below covers this row's fetch alone.
    testsupport::RecordingPrintBackend_c log;
    IOBuffer out;
    EXPECT_EQ(Manager().FetchFromSources(ResourceID_t(5, 6), out, c.flags), c.result);
    EXPECT_EQ(second->FetchCount(), c.secondAsked);
    EXPECT_EQ(first->FetchCount(), c.firstFlags ? 1u : 0u);
    EXPECT_EQ(log.Contains("Resource 5:6 " + k_Missing), c.logged);
    EXPECT_EQ(log.Calls().size(), c.logged ? 1u : 0u);
    EXPECT_EQ(Bytes(out), c.bytes);
    // Taken off the manager's list before being deleted, or the next row's walk would still reach
    // them through dangling pointers.
    Manager().RemoveSource(first);
    Manager().RemoveSource(second);
    delete first;
    delete second;
  }
}

TEST_F(ResourceManagerSourcesTest, DisabledLocalSourceIsStillFoundAndRewritesItsIndex) {
  Start(true);
  FakeRDBSource_c* fake = AddFake(RDBSOURCEKIND_Base);
  // The same ID is in the local database with other content, so reading "fake" shows that the
  // local source, though listed first, was passed over.
  fake->Add(ResourceID_t(rmtest::k_nAnchorType, 1), "fake");
  Local()->ClearFlags(RDBSOURCEFLAG_Enabled);
  EXPECT_EQ(Manager().FindSource(2, 0), Local());
  IOBuffer out;
  EXPECT_TRUE(Manager().FetchResourceData(ResourceID_t(rmtest::k_nAnchorType, 1), out, 0));
  EXPECT_EQ(Bytes(out), "fake");
  // The enabled bit matters for fetching only: the rewrite still reaches the disabled source and
  // shows as OutOfDate on its location.
  EXPECT_TRUE(Manager().WriteIndexEntry(ResourceID_t(rmtest::k_nAnchorType, 1)));
  EXPECT_TRUE(FlagsOf(*Local(), rmtest::k_nAnchorType, 1) & RDBLOCATIONFLAG_OutOfDate);
  EXPECT_FALSE(Manager().WriteIndexEntry(ResourceID_t(99, 99)));  // unknown to the writable source
}

TEST_F(ResourceManagerSourcesTest, FetchResourceDataRetriesTransientFailuresTenTimes) {
  Start(false);
  FakeRDBSource_c* fake = AddFake(RDBSOURCEKIND_Base);
  fake->Add(ResourceID_t(2, 2), "bytes");
  // Three transient answers, 2 and 3 alike, use up three attempts; the fourth fetch finds the
  // script empty and serves the bytes.
  fake->Script({2, 3, 2});
  IOBuffer out;
  EXPECT_TRUE(Manager().FetchResourceData(ResourceID_t(2, 2), out, 0));
  EXPECT_EQ(fake->FetchCount(), 4u);
  // Eleven failures against a limit of ten attempts in all, the first included: the count goes
  // from 4 to 14 and one scripted answer is left over for the next call.
  fake->Script({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  EXPECT_FALSE(Manager().FetchResourceData(ResourceID_t(2, 2), out, 0));
  EXPECT_EQ(fake->FetchCount(), 14u);
  EXPECT_FALSE(Manager().FetchResourceData(ResourceID_t(2, 3), out, RESMNGRFLAG_NoMissingReport));
  EXPECT_EQ(fake->FetchCount(), 16u);  // one scripted failure left, then not here: no retry
}

TEST_F(ResourceManagerSourcesTest, IndexRewriteGoesToTheFirstWritableLocalSource) {
  Start(true);
  LocalRDBSource_c* main = Local();
  const std::filesystem::path other = m_Dir.Path() / "Other";
  rmtest::WriteDatabase(other, {});
  auto* readOnly = new LocalRDBSource_c(RDBSOURCEFLAG_Enabled, String((other.string() + "/").c_str()), 0, nullptr);
  ASSERT_TRUE(readOnly->Initialise(false));
  // Cleared after Initialise, so the source is read-only when it is added, whatever opening it did
  // to the bit.
  readOnly->ClearFlags(RDBSOURCEFLAG_Writeable);
  // True puts it ahead of the main source. Otherwise the first local source would also be the
  // writable one, and the test could not tell the two rules apart.
  ASSERT_TRUE(Manager().AddSource(readOnly, true));
  ASSERT_EQ(Manager().FindSource(2, 0), readOnly);

  EXPECT_TRUE(Manager().WriteIndexEntry(ResourceID_t(rmtest::k_nAnchorType, 1)));
  EXPECT_TRUE(FlagsOf(*main, rmtest::k_nAnchorType, 1) & RDBLOCATIONFLAG_OutOfDate);
  EXPECT_FALSE(FlagsOf(*readOnly, rmtest::k_nAnchorType, 1) & RDBLOCATIONFLAG_OutOfDate);
}

TEST_F(ResourceManagerSourcesTest, LocalSourceErrorFlagsAreReadAndClearedOnLocalSourcesOnly) {
  Start(true);
  // Carries both error bits but is not of the local kind, so neither query may report it and the
  // clearing must leave it alone.
  FakeRDBSource_c* fake = AddFake(RDBSOURCEKIND_Base, RDBSOURCEFLAG_Enabled | 0x200 | 0x400);
  EXPECT_FALSE(Manager().HasFlaggedLocalSource());
  EXPECT_FALSE(Manager().HasLocalSourceLowOnSpace());
  Local()->SetFlags(0x400);
  EXPECT_TRUE(Manager().HasLocalSourceLowOnSpace());
  EXPECT_FALSE(Manager().HasFlaggedLocalSource());
  Local()->SetFlags(0x200);
  EXPECT_TRUE(Manager().HasFlaggedLocalSource());
  // 0x600 is 0x200 and 0x400 together; every other bit of the local source has to survive the
  // clearing.
  const uint32_t others = Local()->GetFlags() & ~0x600u;
  Manager().ClearLocalSourceSpaceFlags();
  EXPECT_EQ(Local()->GetFlags(), others);
  EXPECT_EQ(fake->GetFlags() & 0x600u, 0x600u);
}

TEST_F(ResourceManagerSourcesTest, RangedFetches) {
  Start(false);
  FakeRDBSource_c* fake = AddFake(RDBSOURCEKIND_Base);
  std::string content;
  // Neighbouring bytes always differ, so a range that is off by one shows up: offset 10, size 5
  // must give "KLMNO".
  for (int i = 0; i < 50; ++i) content += char('A' + i % 26);
  fake->Add(ResourceID_t(3, 4), content);
  struct Case {
    const char* name;
    uint32_t offset, size;
    int32_t result;
    std::string bytes;
  } cases[] = {
      {"inside", 10, 5, 0, content.substr(10, 5)},
      {"cut at the end", 10, 100, 0, content.substr(10)},
      {"the last byte", 49, 1, 0, content.substr(49)},
      {"at the end", 50, 1, 2, ""},
      {"past the end", 60, 10, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOBuffer out;
    // A range that starts inside the 50 bytes is cut to what is there, so offset 10 with size 100
    // gives 40 bytes. One that starts at 50 or later gives 2 and no bytes.
    EXPECT_EQ(Manager().FetchRangeFromSources(ResourceID_t(3, 4), out, 0, c.offset, c.size), c.result);
    EXPECT_EQ(Bytes(out), c.bytes);
    // The position is back at the start, so a caller can read the bytes without seeking first.
    EXPECT_EQ(out.GetPos(), 0u);
  }
  IOBuffer out;
  // An ID the source does not hold gives 1, which keeps it apart from the 2 of a bad offset.
  EXPECT_EQ(Manager().FetchRangeFromSources(ResourceID_t(3, 5), out, 0, 0, 1), 1);
}

TEST_F(ResourceManagerSourcesTest, NamesAndListsOverTheSources) {
  Start(false);
  FakeRDBSource_c* first = AddFake(RDBSOURCEKIND_Base);
  FakeRDBSource_c* second = AddFake(RDBSOURCEKIND_Base);
  // Only the second source knows the name, so the look-up has to go on past the first.
  second->SetName(ResourceID_t(1, 2), "named");
  String name;
  EXPECT_TRUE(Manager().GetResourceName(ResourceID_t(1, 2), name));
  EXPECT_STREQ(name.GetCString(), "named");
  EXPECT_FALSE(Manager().GetResourceName(ResourceID_t(3, 4), name));
  // A failed look-up still fills the string, with the ID as type:instance.
  EXPECT_STREQ(name.GetCString(), "3:4");

  struct Case {
    const char* text;
    uint32_t defaultType;
    bool found;
    uint32_t type, instance;
  } cases[] = {
      {"12:34", 7, true, 12, 34}, {"12:34", 0, true, 12, 34},
      {"34", 7, true, 7, 34},     {"34", 0, false, 0, 0},  // asked of the sources, which know no names
      {"name", 7, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceID_t id;
    // A marker value, to show that the look-up writes type and instance only, whether it succeeds
    // or not.
    id.m_anKey[0] = 0xAB;
    // A type written in the text wins over the default, so "12:34" with default 7 gives type 12. A
    // bare number needs a default other than 0.
    EXPECT_EQ(Manager().FindResourceByName(c.text, id, c.defaultType), c.found);
    EXPECT_EQ(id.m_nType, c.type);
    EXPECT_EQ(id.m_nInstance, c.instance);
    EXPECT_EQ(id.m_anKey[0], 0xABu);  // the key is left alone
  }

  // An empty list from the first source must not end the walk: the three instances come from the
  // second.
  first->SetInstances({});
  second->SetInstances({5, 6, 7});
  IOBuffer list;
  EXPECT_EQ(Manager().ListInstancesOfType(9, list), 3u);
  EXPECT_EQ(Manager().GetPendingRequestCount(), 0u);
  EXPECT_FALSE(Manager().IsSourceThread());
}

}  // namespace
