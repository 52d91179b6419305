/*
 * Exercises a local resource source against temporary folders: construction, start-up on missing
 * or damaged files, lookups, resets and the merge that rebuilds its index. Index contents come
 * from scripted item lists fed through the same merge the later tests examine, so a fault there
 * shows up in the lookup tests too. Each test builds a new folder and source, and expectations are
 * worked out from small numbers planted in the items. A recorder counts reported asserts, which
 * lets a test require either silence or exactly one report.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  // Keys are full paths and only regular files are entered, so comparing two snapshots catches
  // added, removed and altered files, but not a new empty subfolder.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
  return files;
}

// Repeats one byte over the whole digest, so two digests are equal exactly when their bytes are.
MD5Digest_t Digest(uint8_t b) {
  MD5Digest_t d;
  for (uint8_t& x : d.m_Digest) x = b;
  return d;
}

// All three digests derive from one byte: the location gets `hash`, the stored hash `hash` + 100
// and the source hash `hash` + 50, each cut to 8 bits. For `hash` 44 they are 44, 144 and 94, so
// an expectation can tell which item a digest came from and which of the three it is.
GeneratedResource_t Item(uint32_t type, uint32_t instance, uint8_t file, uint32_t offset, uint32_t size, uint8_t hash,
                         uint8_t flags = 0, uint16_t language = 0) {
  GeneratedResource_t r;
  r.m_Index = {type, instance};
  r.m_Location.m_nRDBFile = file;
  r.m_Location.m_nFlags = flags;
  r.m_Location.m_Language = language;
  r.m_Location.m_nOffset = offset;
  r.m_Location.m_nSize = size;
  r.m_Location.m_Hash = Digest(hash);
  r.m_LocalHash.m_StoredHash = Digest(uint8_t(hash + 100));
  r.m_LocalHash.m_SourceHash = Digest(uint8_t(hash + 50));
  return r;
}

// Yields a fixed list; `m_OnItem` runs before each item is handed out.
class ListGenerator_c : public LocalRDBSource_c::ResourceGenerator {
 public:
  // The list is handed out in the order given and is not sorted here. The merge walks it alongside
  // an ascending index, so the lists in these tests ascend by type, then instance.
  explicit ListGenerator_c(std::vector<GeneratedResource_t> items) : m_Items(std::move(items)) {}
  void Next() override { ++m_nAt; }
  // There is no range check: the caller has to ask AtEnd first. The hook gets the position of the
  // item about to be copied, which lets a test change the source in the middle of a walk.
  void GetCurrent(GeneratedResource_t& out) override {
    if (m_OnItem) m_OnItem(m_nAt);
    out = m_Items[m_nAt];
  }
  bool AtEnd() override { return m_nAt >= m_Items.size(); }

  std::function<void(size_t)> m_OnItem;

 private:
  std::vector<GeneratedResource_t> m_Items;
  size_t m_nAt = 0;
};

// A source made in a test body is destroyed before these members, so its destructor still finds
// the folder in place and the recorders listening.
class LocalRDBSourceTest : public ::testing::Test {
 protected:
  std::string Folder() const { return m_Dir.Str() + "/db/"; }
  void SetUp() override { fs::create_directories(Folder()); }
  // A writeable source in resizing mode over the test folder, not initialised.
  std::unique_ptr<LocalRDBSource_c> MakeSource(uint32_t flags = LOCALRDBFLAG_IndexPermitResizing) {
    return std::make_unique<LocalRDBSource_c>(flags, String(Folder().c_str()), 1, nullptr);
  }
  // Fills the index by a prune walk over an empty index.
  static void Fill(LocalRDBSource_c& source, const std::vector<GeneratedResource_t>& items) {
    // The count passed is exactly the number of items, so the merge has no spare room. The walk
    // leaves IndicesChanged set; tests that want to see whether a later step sets it must clear it
    // first. A failed ASSERT here only leaves this helper, and the calling test carries on.
    ListGenerator_c gen(items);
    IndexUpdateStats_t stats;
    ASSERT_TRUE(source.UpdateIndicesFromGenerator(gen, uint32_t(items.size()), true, stats));
    ASSERT_EQ(source.GetIndexTable().GetIndexCount(), items.size());
  }

  // Declared first and therefore destroyed last, after both recorders.
  TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
};

// A backslash is appended only where the name ends in neither kind of separator, and an empty name
// becomes a relative default folder. The index file name is then plain concatenation, which is why
// the separator must be there.
TEST_F(LocalRDBSourceTest, FolderIsNormalised) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "RDB\\"},
      {Folder() + "x", Folder() + "x\\"},
      {Folder() + "x/", Folder() + "x/"},
      {Folder() + "x\\", Folder() + "x\\"},
  };
  for (const auto& c : cases) {
    LocalRDBSource_c source(0, String(c.in.c_str()), 0, nullptr);
    EXPECT_EQ(source.GetFolder().AsStdString(), c.out) << c.in;
    EXPECT_EQ(source.GetIndexFile().GetFileName().AsStdString(), c.out + "le.idx");
    EXPECT_EQ(source.GetSourceKind(), uint32_t(RDBSOURCEKIND_Local));
  }
}

// Runs each key through three values and two creator settings. With the creator's bit set, "false"
// takes it away; with it clear, "true" adds it; an absent key leaves what the creator passed.
TEST_F(LocalRDBSourceTest, ConfigurationKeysSetClearOrKeepTheirBit) {
  const struct {
    const char* key;
    uint32_t bit;
  } keys[] = {
      {"Local/ResourceManager/LocalRDBSource/IndexAtomicWrites", LOCALRDBFLAG_AtomicIndexWrites},
      {"Local/ResourceManager/LocalRDBSource/IndexInMemory", LOCALRDBFLAG_IndexPermitResizing},
      {"Local/ResourceManager/LocalRDBSource/IndexKeepBackups", LOCALRDBFLAG_KeepIndexBackups},
      {"Local/ResourceManager/LocalRDBSource/IndexRunCorruptionChecks", LOCALRDBFLAG_RunCorruptionChecks},
  };
  // These bits are expected whatever the creator passes, even for a creator value of 0.
  const uint32_t always = RDBSOURCEFLAG_Unnamed1 | RDBSOURCEFLAG_Enabled | RDBSOURCEFLAG_Writeable;
  for (const auto& k : keys) {
    for (const char* value : {"", "true", "false"}) {
      for (uint32_t creator : {0u, k.bit}) {
        cfg::ConfigTree_t tree;
        if (*value) tree.SetValue(k.key, value);
        // 0x100000 belongs to none of the four keys. It rides along to show that reading the
        // configuration leaves other creator bits as they were.
        LocalRDBSource_c source(creator | 0x100000, String(Folder().c_str()), 0, &tree);
        uint32_t expected = always | 0x100000 | creator;
        if (std::string(value) == "true") expected |= k.bit;
        if (std::string(value) == "false") expected &= ~k.bit;
        EXPECT_EQ(source.GetFlags(), expected) << k.key << "=" << value << " creator " << creator;
      }
    }
  }
  // Without a tree, and with a tree that has none of the keys, the creator's flags stand.
  cfg::ConfigTree_t empty;
  LocalRDBSource_c bare(LOCALRDBFLAG_KeepIndexBackups, String(Folder().c_str()), 0, nullptr);
  LocalRDBSource_c unset(LOCALRDBFLAG_KeepIndexBackups, String(Folder().c_str()), 0, &empty);
  EXPECT_EQ(bare.GetFlags(), always | LOCALRDBFLAG_KeepIndexBackups);
  EXPECT_EQ(unset.GetFlags(), always | LOCALRDBFLAG_KeepIndexBackups);
}

TEST_F(LocalRDBSourceTest, LeftoverWorkFileIsDeletedAtConstruction) {
  // The work file sits beside a real data file, so the test also shows that the deletion picks out
  // this one name and leaves the data file's bytes alone.
  ASSERT_TRUE(WriteFile(Folder() + "tmp.rdbdata", "half a compaction"));
  ASSERT_TRUE(WriteFile(Folder() + "00.rdbdata", "RDB0"));
  auto source = MakeSource();
  EXPECT_FALSE(fs::exists(Folder() + "tmp.rdbdata"));
  EXPECT_EQ(ReadFile(Folder() + "00.rdbdata"), "RDB0");
  EXPECT_FALSE(source->GetDataFiles().IsOpen(0));  // construction opens no data file
}

TEST_F(LocalRDBSourceTest, EmptyFolderGivesAnEmptyIndexAndTheFailureLines) {
  // This setting is static and outlives the test, so it is put back right after Create and before
  // the first ASSERT, which could otherwise leave the function with it still on.
  LocalRDBSource_c::SetPreallocationForTests(true);  // the product's default
  std::unique_ptr<LocalRDBSource_c> source(
      LocalRDBSource_c::Create(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), nullptr));
  LocalRDBSource_c::SetPreallocationForTests(false);
  // Create hands back a source even though initialising it failed, as the error lines below show.
  // An empty index is a usable starting state.
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 0u);
  EXPECT_EQ(source->GetSpace().GetPolicy().m_bPreallocate, true);
  // With no data files in the folder there is nothing the missing index could have described, so
  // it does not count as lost.
  EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_IndexLost));
  for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) EXPECT_FALSE(source->GetDataFiles().IsOpen(n));
  std::vector<std::string> lines;
  // Only errors of this one category are kept, and the vector comparison fixes their order too:
  // the index, then its previous copy, then the two failures that follow from them.
  for (const auto& c : m_Log.Calls())
    if (c.type == "ResourceManager" && c.level == DB_ERROR) lines.push_back(c.text);
  const std::string index = Folder() + "le.idx";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "LocalRDBSource: the index file " + index + " does not exist.",
                       "LocalRDBSource: the index file " + index + ".previous does not exist.",
                       "LocalRDBSource: LoadIndices failed!",
                       "LocalRDBSource: Initialise failed!",
                   }));
  // Even with preallocation on, start-up creates no file; both the data files and the index are
  // left for later writes.
  EXPECT_TRUE(Snapshot(Folder()).empty());
}

TEST_F(LocalRDBSourceTest, DataFilesWithoutAReadableIndexMarkTheIndexLost) {
  // One data file, with a number other than 0, is enough to tell a lost index from a new folder.
  // It also shows that the search does not stop at file 00.
  ASSERT_TRUE(WriteFile(Folder() + "07.rdbdata", "RDB0"));
  auto source = MakeSource();
  EXPECT_FALSE(source->Initialise(false));
  EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndexLost));
  EXPECT_FALSE(source->GetDataFiles().IsOpen(7));
}

TEST_F(LocalRDBSourceTest, ReadOnlySourceLeavesItsFolderByteIdentical) {
  // The folder holds an index, a previous index and a data file, so a repair, a backup rotation or
  // a data file write would each change the snapshot.
  ASSERT_TRUE(WriteFile(Folder() + "le.idx", std::string("IBDR\x07\0\0\0", 8) + std::string(20, '\x5A')));
  ASSERT_TRUE(WriteFile(Folder() + "le.idx.previous", "older"));
  ASSERT_TRUE(WriteFile(Folder() + "03.rdbdata", "RDB0data"));
  const auto before = Snapshot(Folder());
  {
    // The inner scope matters: the source is destroyed before the second snapshot, so a write made
    // by its destructor would be caught as well.
    auto source = MakeSource();
    source->ClearFlags(RDBSOURCEFLAG_Writeable);
    // The result is not checked, because the point is the folder's bytes, whichever way loading
    // goes.
    source->Initialise(false);
    Fill(*source, {Item(1, 1, 3, 20, 4, 1)});
    // Without a pending change the refusal below would prove nothing, since there would be nothing
    // to save.
    ASSERT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
    EXPECT_FALSE(source->SaveIndices(true));  // a change that a read-only source cannot write
  }
  EXPECT_EQ(Snapshot(Folder()), before);
}

// Index of three types: 5 (instances 1, 2, 9), 7 (4, duplicate), 0x80000000 (3, last).
class LookupTest : public LocalRDBSourceTest {
 protected:
  void SetUp() override {
    // The base version has to run first, as it creates the folder the source is opened over.
    LocalRDBSourceTest::SetUp();
    m_Source = MakeSource();
    // Positions run from 0 to 4 in this order, and each item's hash byte is its position plus 1.
    // Tests below rely on both, so inserting or reordering an item shifts their expected numbers.
    Fill(*m_Source, {Item(5, 1, 0, 20, 10, 1), Item(5, 2, 0, 48, 10, 2), Item(5, 9, 1, 20, 10, 3),
                     Item(7, 4, 2, 20, 10, 4, RDBLOCATIONFLAG_Duplicate), Item(0x80000000u, 3, 255, 0, 10, 5)});
  }
  std::unique_ptr<LocalRDBSource_c> m_Source;
};

TEST_F(LookupTest, FindersAnswerByTypeAndInstance) {
  const struct {
    ResourceID_t id;
    bool found;
    uint32_t position;
  } cases[] = {
      {ResourceID_t(5, 1), true, 0},           {ResourceID_t(5, 9), true, 2},
      {ResourceID_t(5, 3), false, 0},  // type exists, instance does not
      {ResourceID_t(0x80000000u, 3), true, 4}, {ResourceID_t(0x80000000u, 4), false, 0},  // beyond the last entry
      {ResourceID_t(4, 1), false, 0},          {ResourceID_t(0, 0), false, 0},
  };
  for (const auto& c : cases) {
    ResourceID_t keyed = c.id;
    keyed.m_anKey[2] = 0xABCD;  // the key plays no part
    // 77 is not a valid position in a five-entry index. Finding it unchanged after a miss proves
    // that FindIndex writes its output only on success.
    uint32_t position = 77;
    EXPECT_EQ(m_Source->FindIndex(keyed, position), c.found) << keyed.ToString().GetCString();
    EXPECT_EQ(position, c.found ? c.position : 77u);
    RDBIndex_s* index = nullptr;
    RDBLocation* location = nullptr;
    RDBLocalHash* hash = nullptr;
    EXPECT_EQ(m_Source->FindEntryWithHash(keyed, &index, &location, &hash, true), c.found);
    if (!c.found) continue;
    // The outputs must agree with each other: the index record is the one at the expected
    // position, and the location leads back to that same record.
    EXPECT_EQ(index, m_Source->GetIndexTable().GetIndexAt(c.position));
    EXPECT_EQ(index->m_nInstance, c.id.m_nInstance);
    EXPECT_EQ(m_Source->GetIndexTable().GetLocationPosition(location), c.position);
    EXPECT_EQ(m_Source->GetIndexTable().GetIndexForLocation(location), index);
    // For (5, 9) at position 2 the planted hash byte is 3, so its source hash is 53. A finder that
    // paired a location with a neighbour's hash would fail here.
    EXPECT_EQ(hash->m_SourceHash, Digest(uint8_t(c.position + 1 + 50)));
  }
  EXPECT_EQ(m_Source->GetIndexTable().GetIndexAt(5), nullptr);
  // The pointers start out non-null on purpose: only an explicit write of null by GetEntryAt for a
  // position past the end can satisfy the checks. They are never dereferenced.
  RDBLocation* location = reinterpret_cast<RDBLocation*>(1);
  RDBLocalHash* hash = reinterpret_cast<RDBLocalHash*>(1);
  m_Source->GetIndexTable().GetEntryAt(5, &location, &hash);
  EXPECT_EQ(location, nullptr);
  EXPECT_EQ(hash, nullptr);
  RDBLocation place;
  place.m_nRDBFile = 1;
  place.m_nOffset = 20;
  // Only file and offset are filled in. File 1, offset 20 matches (5, 9) at position 2, although
  // file 0 also has an entry at offset 20. A place that matches nothing gives the entry count, 5,
  // so callers must compare with the count before using the result.
  EXPECT_EQ(m_Source->GetIndexTable().FindLocationByPlace(place), 2u);
  place.m_nOffset = 21;
  EXPECT_EQ(m_Source->GetIndexTable().FindLocationByPlace(place), 5u);
}

// The finders differ when they skip a duplicate: FindLocation and FindLocationAndHash still report
// its position, while FindLocalHash and FindEntry leave the caller's value alone. A caller must go
// by the returned pointer or bool and not by the position.
TEST_F(LookupTest, SkippedDuplicatesReportPositionsByTheTableRules) {
  const ResourceID_t dup(7, 4);
  uint32_t position = 99;
  EXPECT_EQ(m_Source->FindLocation(dup, &position, true), nullptr);
  EXPECT_EQ(position, 3u);  // written although skipped
  position = 99;
  EXPECT_EQ(m_Source->GetIndexTable().FindLocalHash(dup, &position, true), nullptr);
  EXPECT_EQ(position, 99u);
  RDBLocalHash* hash = nullptr;
  EXPECT_EQ(m_Source->FindLocationAndHash(dup, &hash, &position, true), nullptr);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(hash, nullptr);
  position = 99;
  RDBIndex_s* index = nullptr;
  RDBLocation* location = nullptr;
  EXPECT_FALSE(m_Source->GetIndexTable().FindEntry(dup, &position, &index, &location, true));
  EXPECT_EQ(position, 99u);
  EXPECT_EQ(location, nullptr);
  EXPECT_FALSE(m_Source->GetIndexTable().FindIndexRecord(dup, &index, true));
  EXPECT_FALSE(m_Source->GetIndexTable().FindIndexAndLocation(dup, &index, &location, true));
  // Without skipping, every finder returns the entry.
  EXPECT_NE(m_Source->FindLocation(dup, nullptr, false), nullptr);
  EXPECT_NE(m_Source->GetIndexTable().FindLocalHash(dup, nullptr, false), nullptr);
  EXPECT_TRUE(m_Source->GetIndexTable().FindEntry(dup, &position, &index, &location, false));
  EXPECT_EQ(location->m_nFlags, RDBLOCATIONFLAG_Duplicate);
  EXPECT_TRUE(m_Source->GetIndexTable().FindIndexAndLocation(dup, &index, &location, false));
  // Skipping a duplicate is an ordinary answer and reports nothing. The zero here also makes the
  // count of 1 below attributable to the null output alone.
  EXPECT_EQ(m_Asserts.Count(), 0u);
  // A missing output is reported and refused.
  EXPECT_FALSE(m_Source->GetIndexTable().FindIndexAndLocation(dup, &index, nullptr, false));
  EXPECT_EQ(m_Asserts.Count(), 1u);
}

TEST_F(LookupTest, ListInstancesOfTypeAtBothEndsAndForUnknownTypes) {
  const struct {
    uint32_t type;
    std::vector<uint32_t> instances;
  } cases[] = {
      {5, {1, 2, 9}},      // starts at the first entry
      {0x80000000u, {3}},  // only the last entry
      {7, {4}},            // duplicates are listed
      {6, {}},             // unknown type
      {0xFFFFFFFFu, {}},
  };
  for (const auto& c : cases) {
    IOBuffer out;
    EXPECT_EQ(m_Source->ListInstancesOfType(c.type, out), c.instances.size()) << c.type;
    // The stream is handed back at its start, so the caller can read the instances without
    // seeking.
    EXPECT_EQ(out.GetPos(), 0u);
    std::vector<uint32_t> read;
    for (size_t i = 0; i < c.instances.size(); ++i) read.push_back(out.ReadUint32());
    EXPECT_EQ(read, c.instances);
  }
  // An unknown type answers the stream's existing size / 4.
  IOBuffer filled;
  // Two 4-byte values and one single byte make 9 bytes, and 9 / 4 rounds down to 2. The return
  // value is thus the stream's size and not a number of matches; a caller that wants the latter
  // has to pass an empty stream.
  filled.WriteUint32(1);
  filled.WriteUint32(2);
  filled.WriteUint8(3);
  EXPECT_EQ(m_Source->ListInstancesOfType(6, filled), 2u);
  LocalRDBSource_c empty(0, String(Folder().c_str()), 0, nullptr);
  // An index with no entries takes the same path, and the answer is still 2 because the call
  // before appended nothing.
  EXPECT_EQ(empty.ListInstancesOfType(5, filled), 2u);
}

TEST_F(LookupTest, IndexFileOffsetsFollowTheFileLayout) {
  // The walk left changes; offsets are asked only of a saved index.
  m_Source->ClearFlags(LOCALRDBFLAG_IndicesChanged);
  uint64_t locationOffset = 0, hashOffset = 0;
  m_Source->GetIndexFile().GetEntryOffsets(m_Source->FindLocation(ResourceID_t(5, 9), nullptr, false), locationOffset,
                                           hashOffset);
  // The header takes 28 bytes, then come all five 8-byte index records, then the 28-byte
  // locations. Position 2 has two locations ahead of it: 28 + 40 + 56 = 124.
  EXPECT_EQ(locationOffset, 28u + 8u * 5 + 28u * 2);
  // A local hash entry is two 16-byte digests, so position 2 lies 64 bytes into its block.
  EXPECT_EQ(hashOffset, 32u * 2);  // no index file read: the block offset is 0
  EXPECT_EQ(m_Asserts.Count(), 0u);
}

TEST_F(LookupTest, ResetEmptiesOrSizesTheIndexAndHandsBackThePrevious) {
  LocalRDBSource_c::IndexVector_t indices;
  LocalRDBSource_c::LocationVector_t locations;
  LocalRDBSource_c::LocalHashVector_t hashes;
  ASSERT_TRUE(m_Source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  // The three vectors receive the old contents, all five entries, while the index is resized to
  // three. A caller can therefore still put the old index back.
  EXPECT_TRUE(m_Source->ResetIndices(3, true, &indices, &locations, &hashes));
  EXPECT_EQ(indices.Size(), 5u);
  EXPECT_EQ(locations[4].m_nSize, 10u);
  EXPECT_EQ(hashes.Size(), 5u);
  EXPECT_EQ(m_Source->GetIndexTable().GetIndexCount(), 3u);
  EXPECT_EQ(m_Source->GetIndexTable().GetLocalHashCount(), 3u);
  EXPECT_EQ(m_Source->GetIndexFile().GetHeader().m_ResourceCount, 3u);
  EXPECT_EQ(m_Source->GetIndexTable().GetIndexAt(2)->m_nType, 0u);  // zeroed placeholders
  // The pending change belonged to the index just handed out, so the flag goes with it; otherwise
  // a later save would write the placeholders.
  EXPECT_FALSE(m_Source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  // With the second argument false the count of 3 is ignored and the index ends up empty.
  EXPECT_TRUE(m_Source->ResetIndices(3, false));
  EXPECT_EQ(m_Source->GetIndexTable().GetIndexCount(), 0u);
  EXPECT_EQ(m_Source->GetIndexFile().GetHeader().m_ResourceCount, 0u);
  // Outside resizing mode no local hashes are held.
  auto fixed = MakeSource(0);
  EXPECT_TRUE(fixed->ResetIndices(4, true));
  EXPECT_EQ(fixed->GetIndexTable().GetIndexCount(), 4u);
  EXPECT_EQ(fixed->GetIndexTable().GetLocalHashCount(), 0u);
  // A size that cannot be had fails.
  EXPECT_FALSE(fixed->ResetIndices(0x20000000u, true));
}

// Old index: (1,1) old-only; (2,2) equal; (3,3) flags change; (4,4) hash change; (5,5) item with 0x01;
// (6,6) item with 0x20. Generator: the five last ones changed as named, plus new-only (3,9) and (9,1).
struct MergeCase_s {
  std::vector<GeneratedResource_t> old, items;
};
// Both lists ascend by type, then instance, as the merge requires. Sizes and hash bytes differ
// from entry to entry, so a byte total in the statistics shows which entries were counted.
MergeCase_s MergeFixture() {
  MergeCase_s m;
  m.old = {Item(1, 1, 0, 20, 100, 1),
           Item(2, 2, 0, 200, 200, 2, 0, 0x6E65),
           Item(3, 3, 0, 400, 300, 3, RDBLOCATIONFLAG_NoHashCheck),
           Item(4, 4, 1, 20, 400, 4, RDBLOCATIONFLAG_OutOfDate),
           Item(5, 5, 1, 600, 500, 5),
           Item(6, 6, 1, 1200, 600, 6)};
  // The unchanged and flag-only items start as copies of the old entries, so nothing but the named
  // field can differ.
  GeneratedResource_t equal = m.old[1];
  GeneratedResource_t flags = m.old[2];
  flags.m_Location.m_nFlags = 0;
  // A changed hash from the hash index: no place of its own, other size and language.
  GeneratedResource_t hash = Item(4, 4, 255, 0, 444, 44, 0, 0x6564);
  // Carries the old hash byte 5 but a new file, offset and size, so the merge must take the new
  // place without treating the content as changed.
  GeneratedResource_t marked01 = Item(5, 5, 2, 20, 555, 5, RDBLOCATIONFLAG_Unnamed01 | RDBLOCATIONFLAG_Fallback);
  GeneratedResource_t marked20 = m.old[5];
  marked20.m_Location.m_nFlags = RDBLOCATIONFLAG_Unnamed20;
  m.items = {equal, flags, Item(3, 9, 255, 0, 39, 39), hash, marked01, marked20, Item(9, 1, 3, 20, 91, 91)};
  return m;
}

TEST_F(LocalRDBSourceTest, MergeTableInPruneAndKeepMode) {
  for (bool prune : {true, false}) {
    SCOPED_TRACE(prune ? "prune" : "keep");
    const MergeCase_s m = MergeFixture();
    auto source = MakeSource();
    Fill(*source, m.old);
    // Cleared so that the check after the walk sees a flag set by this merge and not one left by
    // Fill.
    source->ClearFlags(LOCALRDBFLAG_IndicesChanged);
    ListGenerator_c gen(m.items);
    IndexUpdateStats_t stats;
    // Keep mode needs the exact count; prune mode an upper bound (one more here).
    ASSERT_TRUE(source->UpdateIndicesFromGenerator(gen, prune ? 9 : 8, prune, stats));
    EXPECT_EQ(gen.m_bIndexWasEmpty, 0);
    EXPECT_EQ(m_Asserts.Count(), 0u);
    EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
    // Six old entries and two new ones make 8 in keep mode; prune mode drops (1, 1), which no item
    // names, and ends at 7.
    EXPECT_EQ(source->GetIndexTable().GetIndexCount(), prune ? 7u : 8u);
    EXPECT_EQ(source->GetIndexTable().GetLocalHashCount(), source->GetIndexTable().GetIndexCount());
    EXPECT_EQ(source->GetIndexFile().GetHeader().m_ResourceCount, source->GetIndexTable().GetIndexCount());

    EXPECT_EQ(stats.m_nNew, 2u);
    EXPECT_EQ(stats.m_nNewBytes, 39u + 91u);
    EXPECT_EQ(stats.m_nDeleted, prune ? 1u : 0u);
    EXPECT_EQ(stats.m_nDeletedBytes, prune ? 100u : 0u);
    EXPECT_EQ(stats.m_nChanged, 4u);  // flags, hash, 0x01, 0x20
    // Changed entries are counted with the item's size. For (4, 4) that is 444, although the entry
    // itself keeps its stored size of 400, as checked further down.
    EXPECT_EQ(stats.m_nChangedBytes, 300u + 444u + 555u + 600u);
    EXPECT_EQ(stats.m_nChangedHash, 1u);
    EXPECT_EQ(stats.m_nChangedHashBytes, 444u);
    // Keep mode counts the unnamed (1, 1) as unchanged along with (2, 2), giving 100 + 200 bytes.
    // In prune mode the same 100 bytes appear under deleted.
    EXPECT_EQ(stats.m_nUnchanged, prune ? 1u : 2u);
    EXPECT_EQ(stats.m_nUnchangedBytes, prune ? 200u : 300u);

    RDBIndex_s* index;
    RDBLocation* loc;
    RDBLocalHash* hash;
    EXPECT_EQ(source->FindEntryWithHash(ResourceID_t(1, 1), &index, &loc, &hash, false), !prune);
    ASSERT_TRUE(source->FindEntryWithHash(ResourceID_t(2, 2), &index, &loc, &hash, false));
    EXPECT_EQ(loc->m_nFlags, 0);
    EXPECT_EQ(loc->m_Language, 0x6E65);
    ASSERT_TRUE(source->FindEntryWithHash(ResourceID_t(3, 3), &index, &loc, &hash, false));
    EXPECT_EQ(loc->m_nFlags, 0);  // flags follow the item; no hash change, so not out of date
    ASSERT_TRUE(source->FindEntryWithHash(ResourceID_t(4, 4), &index, &loc, &hash, false));
    // Place, size and stored hash kept; out of date with the new hash, language and source hash.
    EXPECT_EQ(loc->m_nRDBFile, 1);
    EXPECT_EQ(loc->m_nOffset, 20u);
    EXPECT_EQ(loc->m_nSize, 400u);
    EXPECT_EQ(loc->m_nFlags, RDBLOCATIONFLAG_OutOfDate);
    EXPECT_EQ(loc->m_Hash, Digest(44));
    EXPECT_EQ(loc->m_Language, 0x6564);
    // 104 is 4 + 100, still describing the bytes on disk, while 94 is 44 + 50 from the new item.
    // Keeping the old stored hash beside the new wanted one preserves the difference between what
    // is there and what is asked for.
    EXPECT_EQ(hash->m_StoredHash, Digest(104));
    EXPECT_EQ(hash->m_SourceHash, Digest(94));
    ASSERT_TRUE(source->FindEntryWithHash(ResourceID_t(5, 5), &index, &loc, &hash, false));
    EXPECT_EQ(loc->m_nRDBFile, 2);
    EXPECT_EQ(loc->m_nOffset, 20u);                       // the item's new place
    EXPECT_EQ(loc->m_nFlags, RDBLOCATIONFLAG_Unnamed01);  // Fallback cleared; same hash: not out of date
    ASSERT_TRUE(source->FindEntryWithHash(ResourceID_t(6, 6), &index, &loc, &hash, false));
    EXPECT_EQ(loc->m_nFlags, RDBLOCATIONFLAG_Unnamed20);
    ASSERT_TRUE(source->FindEntryWithHash(ResourceID_t(3, 9), &index, &loc, &hash, false));
    EXPECT_EQ(loc->m_nRDBFile, RDBLOCATIONFILEINDEX_Invalid);
    ASSERT_TRUE(source->FindEntryWithHash(ResourceID_t(9, 1), &index, &loc, &hash, false));
    EXPECT_EQ(hash->m_StoredHash, Digest(191));
    // The index stays strictly ascending.
    for (uint32_t i = 1; i < source->GetIndexTable().GetIndexCount(); ++i)
      EXPECT_LT(*source->GetIndexTable().GetIndexAt(i - 1), *source->GetIndexTable().GetIndexAt(i));
  }
}

TEST_F(LocalRDBSourceTest, StoredItemsWithHashIndexBitsAreOutOfDate) {
  // Fresh entries: 0x01 or 0x20 mark them out of date and clear Fallback.
  auto source = MakeSource();
  ListGenerator_c gen({Item(1, 1, 255, 0, 1, 1, RDBLOCATIONFLAG_Unnamed01 | RDBLOCATIONFLAG_Fallback),
                       Item(1, 2, 255, 0, 1, 2, RDBLOCATIONFLAG_Unnamed20),
                       Item(1, 3, 255, 0, 1, 3, RDBLOCATIONFLAG_Fallback)});
  IndexUpdateStats_t stats;
  ASSERT_TRUE(source->UpdateIndicesFromGenerator(gen, 3, true, stats));
  EXPECT_EQ(gen.m_bIndexWasEmpty, 1);
  EXPECT_EQ(stats.m_nNew, 3u);
  // The third entry shows that Fallback is cleared on a fresh entry even when neither of the two
  // bits is present, and that it is then not marked out of date.
  const uint8_t expected[] = {RDBLOCATIONFLAG_Unnamed01 | RDBLOCATIONFLAG_OutOfDate,
                              RDBLOCATIONFLAG_Unnamed20 | RDBLOCATIONFLAG_OutOfDate, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    RDBLocation* loc = nullptr;
    source->GetIndexTable().GetEntryAt(i, &loc, nullptr);
    EXPECT_EQ(loc->m_nFlags, expected[i]) << i;
  }
  // Keep mode: an old entry the generator passes over is stored again, and a marked one
  // sets IndicesChanged by itself.
  source->ClearFlags(LOCALRDBFLAG_IndicesChanged);
  // The stored (1, 2) also carries OutOfDate, which this item lacks. The merge still counts it as
  // unchanged, so that bit alone does not make a difference between entry and item.
  ListGenerator_c none({Item(1, 2, 255, 0, 1, 2, RDBLOCATIONFLAG_Unnamed20)});
  IndexUpdateStats_t keep;
  none.m_OnItem = [](size_t) {};
  ASSERT_TRUE(source->UpdateIndicesFromGenerator(none, 3, false, keep));
  EXPECT_EQ(keep.m_nUnchanged, 2u);  // (1,1) before the item, (1,2) merged without a change
  EXPECT_EQ(keep.m_nNew, 1u);        // (1,3) after the generator's end
  EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
}

TEST_F(LocalRDBSourceTest, ShuttingDownMidWalkEmptiesTheIndex) {
  auto source = MakeSource();
  Fill(*source, {Item(1, 1, 0, 20, 10, 1), Item(1, 2, 0, 40, 10, 2)});
  ListGenerator_c gen({Item(1, 1, 0, 20, 10, 1), Item(1, 2, 0, 40, 10, 2), Item(1, 3, 0, 60, 10, 3)});
  // The flag is raised while the second item is fetched, when the first has already been taken, so
  // the walk stops with a half-built index.
  gen.m_OnItem = [&](size_t at) {
    if (at == 1) source->SetFlags(RDBSOURCEFLAG_ShuttingDown);
  };
  IndexUpdateStats_t stats;
  EXPECT_FALSE(source->UpdateIndicesFromGenerator(gen, 3, true, stats));
  // Neither the partial result nor the previous two entries remain. With IndicesChanged clear as
  // well, nothing marks this empty index as needing to be saved over a good file.
  EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 0u);
  EXPECT_EQ(source->GetIndexTable().GetLocalHashCount(), 0u);
  EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  EXPECT_TRUE(Snapshot(Folder()).empty());
}

TEST_F(LocalRDBSourceTest, TooSmallACountRestoresThePreviousIndex) {
  auto source = MakeSource();
  Fill(*source, {Item(1, 1, 0, 20, 10, 1), Item(1, 5, 0, 40, 10, 2)});
  // The free space the last scan found stays usable after an abandoned walk.
  source->GetSpace().AddFreeSpace(0, 52, 40, 4000);
  auto freeSpaceKept = [&] {
    const std::vector<RDBFreeSpace> regions = source->GetSpace().GetFreeSpaceRegions();
    return regions.size() == 1 && regions[0].m_nRDBFile == 0 && regions[0].m_nOffset == 52 &&
           regions[0].m_nPrecOffset == 40 && regions[0].m_nSize == 4000;
  };
  for (bool prune : {true, false}) {
    // Both the recorder and the assert sites are reset, so each mode has to produce its own single
    // report.
    m_Asserts.Clear();
    AssertResetSites();
    // Three entries result in either mode; there is room for two.
    ListGenerator_c gen({Item(1, 2, 0, 60, 10, 3), Item(1, 3, 0, 80, 10, 4), Item(1, 5, 0, 40, 10, 2)});
    IndexUpdateStats_t stats;
    EXPECT_FALSE(source->UpdateIndicesFromGenerator(gen, 2, prune, stats));
    EXPECT_EQ(m_Asserts.Count(), 1u);
    ASSERT_EQ(source->GetIndexTable().GetIndexCount(), 2u);
    // Instance 5 in the second place proves the old index is back. A truncated new one would have
    // 3 there in prune mode and 2 in keep mode.
    EXPECT_EQ(source->GetIndexTable().GetIndexAt(1)->m_nInstance, 5u);
    EXPECT_EQ(source->GetIndexTable().GetLocalHashCount(), 2u);
    EXPECT_EQ(source->GetIndexFile().GetHeader().m_ResourceCount, 2u);
    EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));  // as before the walk
    EXPECT_TRUE(freeSpaceKept());
  }
  // A count that cannot be had fails before anything is written, and keeps the index.
  ListGenerator_c gen({Item(1, 2, 0, 60, 10, 3)});
  IndexUpdateStats_t stats;
  // 0x20000000 index records of 8 bytes come to 4 GiB, a size that no longer fits in 32 bits,
  // before locations and hashes are even counted.
  EXPECT_FALSE(source->UpdateIndicesFromGenerator(gen, 0x20000000u, true, stats));
  EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 2u);
  EXPECT_TRUE(freeSpaceKept());
}

// A generator that promises at most `count` items is merged into the index's
// own storage: the outcome is the copying merge's, also where new entries run
// ahead of the old ones still to be read, the index grows or shrinks, or the
// count leaves room to spare.
TEST_F(LocalRDBSourceTest, MergeInPlaceEqualsTheCopyingMerge) {
  // Places follow from the instance: 5 is in file 1 at offset 520 with size 15 and hash byte 5. An
  // entry that ends up with another's data after being moved is therefore recognisable.
  const auto stored = [](std::vector<uint32_t> instances) {
    std::vector<GeneratedResource_t> v;
    for (uint32_t i : instances) v.push_back(Item(1, i, uint8_t(i % 2), 20 + 100 * i, 10 + i, uint8_t(i)));
    return v;
  };
  // Published items: even instances with another hash, odd ones as they were stored.
  const auto published = [](std::vector<uint32_t> instances) {
    // Items have no place of their own (file 255). Instance 4 gets hash byte 5 and so counts as
    // changed, 5 keeps its own, and 6 gets hash byte 7 plus the 0x01 bit, as multiples of 3 do.
    std::vector<GeneratedResource_t> v;
    for (uint32_t i : instances)
      v.push_back(Item(1, i, 255, 0, 10 + i, uint8_t(i % 2 ? i : i + 1), i % 3 ? 0 : RDBLOCATIONFLAG_Unnamed01));
    return v;
  };
  // In the keep cases the count is the exact size of the result: old {5, 6} with items {1, 2, 6}
  // gives four entries. In the prune cases it only has to cover the items.
  const struct {
    const char* name;
    std::vector<GeneratedResource_t> old, items;
    uint32_t count;
    bool prune;
  } cases[] = {
      {"table, prune", MergeFixture().old, MergeFixture().items, 9, true},
      {"table, keep", MergeFixture().old, MergeFixture().items, 8, false},
      {"same entries", stored({1, 2, 3, 4}), published({1, 2, 3, 4}), 4, true},
      {"new ahead of later deletions", stored({5, 6, 7}), published({1, 2, 7}), 3, true},
      {"all new ahead, all old deleted", stored({5, 6}), published({1, 2, 3}), 3, true},
      {"grows", stored({2, 4}), published({1, 2, 3, 4, 5}), 5, true},
      {"shrinks", stored({1, 2, 3, 4, 5, 6}), published({2, 5}), 2, true},
      {"room to spare", stored({1, 2, 3}), published({2}), 4, true},
      {"interleaved", stored({1, 3, 5, 7, 9}), published({0, 2, 4, 6, 8, 9, 10}), 7, true},
      {"keep, new ahead", stored({5, 6}), published({1, 2, 6}), 4, false},
      {"keep, interleaved", stored({1, 4, 8}), published({2, 3, 4, 9}), 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome_s {
      bool ok;
      IndexUpdateStats_t stats;
      std::vector<GeneratedResource_t> entries;
      uint32_t header;
      bool changed;
    } outcome[2];
    for (int inPlace = 0; inPlace < 2; ++inPlace) {
      auto source = MakeSource();
      Fill(*source, c.old);
      source->ClearFlags(LOCALRDBFLAG_IndicesChanged);
      ListGenerator_c gen(c.items);
      // The single difference between the two runs: 0 selects the copying merge, 1 the merge into
      // the index's own storage. Source, old entries and items are built anew each time.
      gen.m_bYieldsAtMostCount = uint8_t(inPlace);
      Outcome_s& o = outcome[inPlace];
      o.ok = source->UpdateIndicesFromGenerator(gen, c.count, c.prune, o.stats);
      ASSERT_EQ(source->GetIndexTable().GetLocalHashCount(), source->GetIndexTable().GetIndexCount());
      for (uint32_t i = 0; i < source->GetIndexTable().GetIndexCount(); ++i) {
        GeneratedResource_t e;
        RDBLocation* loc;
        RDBLocalHash* hash;
        source->GetIndexTable().GetEntryAt(i, &loc, &hash);
        e.m_Index = *source->GetIndexTable().GetIndexAt(i);
        e.m_Location = *loc;
        e.m_LocalHash = *hash;
        o.entries.push_back(e);
      }
      o.header = source->GetIndexFile().GetHeader().m_ResourceCount;
      o.changed = source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged);
    }
    EXPECT_EQ(m_Asserts.Count(), 0u);
    const Outcome_s &copy = outcome[0], &in = outcome[1];
    // The copying run has to succeed in its own right; otherwise two equal failures would pass as
    // agreement.
    EXPECT_TRUE(copy.ok);
    EXPECT_EQ(in.ok, copy.ok);
    const auto counts = [](const IndexUpdateStats_t& t) {
      return std::vector<uint64_t>{
          t.m_nNew,      t.m_nDeleted,      t.m_nChanged,      t.m_nChangedHash,      t.m_nUnchanged,
          t.m_nNewBytes, t.m_nDeletedBytes, t.m_nChangedBytes, t.m_nChangedHashBytes, t.m_nUnchangedBytes};
    };
    EXPECT_EQ(counts(in.stats), counts(copy.stats));
    EXPECT_EQ(in.header, copy.header);
    EXPECT_EQ(in.changed, copy.changed);
    ASSERT_EQ(in.entries.size(), copy.entries.size());
    for (size_t i = 0; i < copy.entries.size(); ++i) {
      EXPECT_EQ(in.entries[i].m_Index, copy.entries[i].m_Index) << i;
      // Whole records are compared byte by byte, so a field the other tests never look at still
      // has to match.
      EXPECT_EQ(0, memcmp(&in.entries[i].m_Location, &copy.entries[i].m_Location, sizeof(RDBLocation))) << i;
      EXPECT_EQ(0, memcmp(&in.entries[i].m_LocalHash, &copy.entries[i].m_LocalHash, sizeof(RDBLocalHash))) << i;
    }
  }
}

// Merged over, the previous index cannot be put back: a generator that breaks
// its promise is reported and leaves the index empty.
TEST_F(LocalRDBSourceTest, MergeInPlacePastItsCountEmptiesTheIndex) {
  auto source = MakeSource();
  Fill(*source, {Item(1, 1, 0, 20, 10, 1), Item(1, 5, 0, 40, 10, 2)});
  // In prune mode three entries result while the generator promised two, so the third finds no
  // room, after the first ones have already overwritten the old storage.
  ListGenerator_c gen({Item(1, 1, 0, 20, 10, 1), Item(1, 3, 0, 80, 10, 4), Item(1, 5, 0, 40, 10, 2)});
  gen.m_bYieldsAtMostCount = 1;
  IndexUpdateStats_t stats;
  EXPECT_FALSE(source->UpdateIndicesFromGenerator(gen, 2, true, stats));
  EXPECT_EQ(m_Asserts.Count(), 1u);
  // The copying merge would return to its two old entries here. The table, the local hashes and
  // the header count must all drop to 0 together, or the header would announce entries that are
  // gone.
  EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 0u);
  EXPECT_EQ(source->GetIndexTable().GetLocalHashCount(), 0u);
  EXPECT_EQ(source->GetIndexFile().GetHeader().m_ResourceCount, 0u);
}

}  // namespace
