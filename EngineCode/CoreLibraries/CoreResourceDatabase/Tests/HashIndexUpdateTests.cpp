// Bringing the local index up to date from the hash index, the bundles and
// groups, and duplicates between two local sources.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::FilledDigest;
using testsupport::HashDiffFixture_s;
using testsupport::HashEntry_s;
using testsupport::HashIndexFixture_s;
using testsupport::LeIdxEntry_s;
using testsupport::LeIdxFixture_s;
using testsupport::RDBDataFileBytes;
using testsupport::RDBDataSlot_s;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

MD5Digest_t Digest(uint8_t b) {
  MD5Digest_t d;
  memset(d.m_Digest, b, 16);
  return d;
}

// A stored entry: its slot header at `header`, data behind it.
LeIdxEntry_s Stored(uint32_t type, uint32_t instance, uint32_t header, uint32_t size, uint8_t hash, uint8_t flags = 0) {
  LeIdxEntry_s e;
  e.m_nType = type;
  e.m_nInstance = instance;
  e.m_nFile = 0;
  e.m_nFlags = flags;
  // The offset points at the data, behind a 16-byte slot header: a header at 120 gives offset 136.
  e.m_nOffset = header + 16;
  e.m_nSize = size;
  e.m_Hash = FilledDigest(hash);
  // Expected and stored hash are equal, so the copy starts out current unless `flags` says
  // otherwise.
  e.m_StoredHash = FilledDigest(hash);
  e.m_SourceHash = FilledDigest(0x55);
  return e;
}

// Builds the slot that belongs to an entry by taking the 16 header bytes off its offset again. The
// data is only filler: the entry's hash is a chosen value and not computed from it.
RDBDataSlot_s Slot(const LeIdxEntry_s& e) {
  RDBDataSlot_s s;
  s.m_nHeaderOffset = e.m_nOffset - 16;
  s.m_nType = e.m_nType;
  s.m_nInstance = e.m_nInstance;
  s.m_Data.assign(e.m_nSize, 'x');
  return s;
}

HashEntry_s Published(uint32_t type, uint32_t instance, uint32_t size, uint8_t hash, uint8_t flags = 0) {
  HashEntry_s e;
  e.m_nType = type;
  e.m_nInstance = instance;
  e.m_nSize = size;
  e.m_Hash = FilledDigest(hash);
  e.m_nFlags = flags;
  e.m_nLanguage = uint16_t('f' | ('r' << 8));
  // Differs from the 0x55 of every Stored() entry, so a test can see that the source hash was
  // taken over: instance 1 gets 0xA1.
  e.m_SourceHash = FilledDigest(uint8_t(0xA0 + instance));
  return e;
}

testsupport::LeIdxBundle_s Bundle(const std::string& name, std::vector<std::pair<uint32_t, uint32_t>> members) {
  testsupport::LeIdxBundle_s b;
  b.m_sName = name;
  b.m_Members = std::move(members);
  return b;
}

bool ReadIndex(RDBHashIndex_c& index, const HashIndexFixture_s& f) {
  IOBuffer b;
  const std::string bytes = f.Bytes();
  b.Write(bytes.data(), uint32_t(bytes.size()));
  b.Seek(0, 0);
  return index.Read(b);
}

class HashIndexUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Folder());
    // The throttle is static and outlives a single source. It is reset before and after each test
    // so that a save in one test cannot hold back a save in the next.
    RDBIndexFile_c::ResetSaveThrottle();
  }
  void TearDown() override { RDBIndexFile_c::ResetSaveThrottle(); }

  std::string Folder(const std::string& sub = "") const { return m_Dir.Str() + "/db/" + sub; }
  // A source over `folder` with `entries` in le.idx and their slots in 00.rdbdata.
  std::unique_ptr<LocalRDBSource_c> Open(const std::vector<LeIdxEntry_s>& entries,
                                         const std::vector<testsupport::LeIdxBundle_s>& bundles = {},
                                         const std::string& folder = "",
                                         uint32_t flags = LOCALRDBFLAG_IndexPermitResizing) {
    // The index and data files are written before the source is created, because Initialise reads
    // what it finds in the folder. The entries must not overlap, since each one's slot goes to the
    // position its offset gives.
    const std::string dir = Folder(folder);
    fs::create_directories(dir);
    LeIdxFixture_s f;
    f.m_RootHash = FilledDigest(0x11);
    f.m_Entries = entries;
    f.m_Bundles = bundles;
    EXPECT_TRUE(WriteFile(dir + "le.idx", f.Bytes()));
    std::vector<RDBDataSlot_s> slots;
    // Only entries in file 0 get a slot; an entry with file 255 is listed without a copy.
    for (const LeIdxEntry_s& e : entries)
      if (e.m_nFile == 0) slots.push_back(Slot(e));
    if (!slots.empty()) {
      EXPECT_TRUE(WriteFile(dir + "00.rdbdata", RDBDataFileBytes(slots)));
    }
    auto source = std::make_unique<LocalRDBSource_c>(flags, String(dir.c_str()), 0, nullptr);
    EXPECT_TRUE(source->Initialise(false));
    return source;
  }
  // Returns a copy, and a default location when the key is missing, so a failed lookup shows up as
  // a failed comparison and not as a crash.
  static RDBLocation Location(LocalRDBSource_c& source, uint32_t type, uint32_t instance) {
    RDBLocation* l = source.FindLocation(ResourceID_t(type, instance), nullptr, false);
    return l ? *l : RDBLocation();
  }
  static RDBLocalHash LocalHash(LocalRDBSource_c& source, uint32_t type, uint32_t instance) {
    const RDBLocalHash* h = source.GetIndexTable().FindLocalHash(ResourceID_t(type, instance), nullptr, false);
    return h ? *h : RDBLocalHash();
  }

  TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
};

}  // namespace

// Every row of the outcome table at once, with the counts and the log.
TEST_F(HashIndexUpdateTest, IndexComesToListExactlyTheHashIndex) {
  // The slots lie end to end: 4 + 16 + 100 = 120, then 236 and 352. The fourth holds 1 MiB, so the
  // fifth header follows at 352 + 16 + 1048576.
  const LeIdxEntry_s same = Stored(1, 1, 4, 100, 1);
  const LeIdxEntry_s flags = Stored(1, 2, 120, 100, 2, 0x10);
  const LeIdxEntry_s hash = Stored(1, 3, 236, 100, 3);
  const LeIdxEntry_s dropped = Stored(1, 4, 352, 1048576, 4);
  const LeIdxEntry_s after = Stored(1, 5, 352 + 16 + 1048576, 100, 5);
  auto source = Open({same, flags, hash, dropped, after});
  ASSERT_EQ(source->GetIndexTable().GetIndexCount(), 5u);
  // No free region may start at 352 yet, so that the one found there later can only come from the
  // dropped resource.
  for (const RDBFreeSpace& r : source->GetSpace().GetFreeSpaceRegions()) EXPECT_NE(r.m_nOffset, 352u);

  HashIndexFixture_s f;
  f.m_nVersion = 7;
  f.m_Entries = {Published(1, 1, 100, 1), Published(1, 2, 100, 2, 0x01),     Published(1, 3, 100, 9),
                 Published(1, 5, 100, 5), Published(2, 1, 2097152, 6, 0x01), Published(2, 2, 50, 7, 0x10)};
  f.m_Bundles = {{"Base", 1, {{1, 1}, {2, 1}}}};
  RDBHashIndex_c index;
  ASSERT_TRUE(ReadIndex(index, f));
  index.m_RootHash = Digest(0x22);
  // Saved first, so that the changed flag checked below tells of the update and not of opening the
  // source.
  ASSERT_TRUE(source->SaveIndices(true));
  ASSERT_TRUE(source->UpdateIndicesFromHashIndex(index));

  ASSERT_EQ(source->GetIndexTable().GetIndexCount(), 6u);
  for (uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(source->GetIndexTable().GetIndexAt(i)->m_nInstance, f.m_Entries[i].m_nInstance) << i;
  const uint16_t fr = uint16_t('f' | ('r' << 8));

  RDBLocation l = Location(*source, 1, 1);  // unchanged
  EXPECT_EQ(l.m_nRDBFile, 0);
  EXPECT_EQ(l.m_nOffset, same.m_nOffset);
  EXPECT_EQ(l.m_nFlags, 0);
  EXPECT_EQ(l.m_Language, fr);
  EXPECT_EQ(LocalHash(*source, 1, 1).m_StoredHash, Digest(1));
  EXPECT_EQ(LocalHash(*source, 1, 1).m_SourceHash, Digest(0xA1));

  l = Location(*source, 1, 2);  // other flags: 0x10 gone with 0x01
  EXPECT_EQ(l.m_nOffset, flags.m_nOffset);
  // The mask looks at the two bits in question only: the local entry had 0x10 and the published
  // one has 0x01, so the flags are replaced and not merged.
  EXPECT_EQ(l.m_nFlags & 0x11, 0x01);

  l = Location(*source, 1, 3);  // other hash: place and stored copy kept, out of date
  EXPECT_EQ(l.m_nOffset, hash.m_nOffset);
  EXPECT_EQ(l.m_Hash, Digest(9));
  EXPECT_TRUE(l.m_nFlags & RDBLOCATIONFLAG_OutOfDate);
  // The expected hash is now 9 while the stored hash still says 3. That difference records which
  // old version the kept bytes are.
  EXPECT_EQ(LocalHash(*source, 1, 3).m_StoredHash, Digest(3));

  EXPECT_EQ(source->FindLocation(ResourceID_t(1, 4), nullptr, false), nullptr);  // dropped

  l = Location(*source, 2, 1);  // new, eligible for download: out of date
  EXPECT_EQ(l.m_nRDBFile, RDBLOCATIONFILEINDEX_Invalid);
  EXPECT_EQ(l.m_nOffset, 0u);
  EXPECT_EQ(l.m_nSize, 2097152u);
  EXPECT_EQ(l.m_nFlags, 0x01 | RDBLOCATIONFLAG_OutOfDate);
  EXPECT_EQ(LocalHash(*source, 2, 1).m_StoredHash, MD5Digest_t());
  EXPECT_EQ(LocalHash(*source, 2, 1).m_SourceHash, Digest(0xA1));
  EXPECT_EQ(Location(*source, 2, 2).m_nFlags, 0);  // new: 0x10 cleared, not out of date

  // The dropped resource's slot is free space now.
  bool freed = false;
  // The region has to cover the header too, 16 + 1048576 bytes. The slots on both sides are still
  // in use, so it cannot have merged with other free space.
  for (const RDBFreeSpace& r : source->GetSpace().GetFreeSpaceRegions())
    freed |= r.m_nRDBFile == 0 && r.m_nOffset == 352 && r.m_nSize == 16 + 1048576;
  EXPECT_TRUE(freed);

  EXPECT_EQ(source->GetIndexFile().GetRootHash(), Digest(0x22));
  EXPECT_TRUE(source->AllFlagsSet(LOCALRDBFLAG_IndicesChanged));
  ASSERT_EQ(source->GetBundleSet().GetBundleCount(), 1u);
  EXPECT_EQ(source->GetBundleSet().GetBundles()[0].m_sName, String("Base"));
  // The new resources are 2097152 + 50 bytes, shown as 2.00 MB, and the deleted one is 1048576
  // bytes, shown as 1.00 MB. The old root hash is the 0x11 that Open() writes into le.idx.
  const char* lines[] = {"New resources: 2 2.00 MB",
                         "Changed resources: 2 0.00 MB",
                         "Changed source hash resources: 1 0.00 MB",
                         "Deleted resources: 1 1.00 MB",
                         "Old roothash: 11111111111111111111111111111111",
                         "New roothash: 22222222222222222222222222222222"};
  std::vector<std::string> logged;
  for (const auto& c : m_Log.Calls())
    if (c.type == "LocalRDBSource" && c.level == 5) logged.push_back(c.text);
  // Must stop the test here: with fewer than six lines the unsigned subtraction below would wrap.
  ASSERT_GE(logged.size(), 6u);
  // Only the last six lines are compared, since opening and saving the source may have logged
  // others before them.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(logged[logged.size() - 6 + i], lines[i]);
}

// An entry a difference touched comes out out of date even with its old hash.
TEST_F(HashIndexUpdateTest, DifferenceTouchedEntryComesOutOfDate) {
  auto source = Open({Stored(1, 1, 4, 100, 1), Stored(1, 2, 120, 100, 2)});
  HashIndexFixture_s f;
  f.m_Entries = {Published(1, 1, 100, 1), Published(1, 2, 100, 2)};
  RDBHashIndex_c index;
  ASSERT_TRUE(ReadIndex(index, f));
  HashDiffFixture_s diff;
  // The addition equals the published entry in every field, so only the 0x08 that ApplyDiff sets
  // can make (1, 2) come out of date; (1, 1) is the control.
  diff.m_Additions = {Published(1, 2, 100, 2)};
  IOBuffer d;
  const std::string bytes = diff.Bytes();
  d.Write(bytes.data(), uint32_t(bytes.size()));
  d.Seek(0, 0);
  ASSERT_TRUE(index.ApplyDiff(d));
  ASSERT_TRUE(source->UpdateIndicesFromHashIndex(index));
  EXPECT_FALSE(Location(*source, 1, 1).m_nFlags & RDBLOCATIONFLAG_OutOfDate);
  EXPECT_TRUE(Location(*source, 1, 2).m_nFlags & RDBLOCATIONFLAG_OutOfDate);
  // The old copy keeps its place, 120 + 16, even though it is out of date.
  EXPECT_EQ(Location(*source, 1, 2).m_nOffset, 136u);
}

TEST_F(HashIndexUpdateTest, EmptyHashIndexIsRefusedAndChangesNothing) {
  auto source = Open({Stored(1, 1, 4, 100, 1)}, {Bundle("Base", {{1, 1}})});
  ASSERT_TRUE(source->SaveIndices(true));
  RDBHashIndex_c index;
  // The index has a root hash but no entries. Taken at its word, it would delete every local
  // resource, so the update must refuse it and keep the old root hash too.
  index.m_RootHash = Digest(0x22);
  EXPECT_FALSE(source->UpdateIndicesFromHashIndex(index));
  EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 1u);
  EXPECT_EQ(source->GetBundleSet().GetBundleCount(), 1u);
  EXPECT_EQ(source->GetIndexFile().GetRootHash(), Digest(0x11));
  EXPECT_FALSE(source->AllFlagsSet(LOCALRDBFLAG_IndicesChanged));
  // The refusal is an ordinary false result and must not raise an assert.
  EXPECT_EQ(m_Asserts.Count(), 0u);
}

TEST_F(HashIndexUpdateTest, BundlesFollowTheHashIndexAndGroupsGrow) {
  // Three bundles to begin with, so the two from the hash index must replace them, with none of
  // the old ones left at the end.
  auto source = Open({Stored(1, 1, 4, 100, 1)}, {Bundle("A", {{1, 1}}), Bundle("B", {}), Bundle("C", {})});
  HashIndexFixture_s f;
  f.m_Entries = {Published(1, 1, 100, 1)};
  std::set<std::pair<uint32_t, uint32_t>> many;
  testsupport::HashBundle_s big{"Big", 1, {}};
  for (uint32_t i = 0; i < 50; ++i) {
    big.m_Members.emplace_back(3, i);
    many.emplace(3, i);
  }
  f.m_Bundles = {{"One", 0, {{7, 7}}}, big};
  RDBHashIndex_c index;
  ASSERT_TRUE(ReadIndex(index, f));
  ASSERT_TRUE(source->SaveIndices(true));
  ASSERT_TRUE(source->SetBundlesFromHashIndex(index));
  EXPECT_TRUE(source->AllFlagsSet(LOCALRDBFLAG_IndicesChanged));
  ASSERT_EQ(source->GetBundleSet().GetBundleCount(), 2u);
  auto& bundles = source->GetBundleSet().GetBundles();
  EXPECT_EQ(bundles[0].m_sName, String("One"));
  EXPECT_EQ(bundles[0].m_bAlwaysSelected, 0);
  ASSERT_EQ(bundles[0].m_cResources.Size(), 1u);
  // The resource (7, 7) is not among the entries of the hash index. Bundle members are taken over
  // without being checked against them.
  EXPECT_EQ(bundles[0].m_cResources[0], (RDBIndex_s{7, 7}));
  EXPECT_EQ(bundles[1].m_bAlwaysSelected, 1);
  std::set<std::pair<uint32_t, uint32_t>> members;
  // Member k was written with instance k, so any other instance at position k shows that the order
  // of the file was not kept. The contents are therefore compared as sets.
  bool reordered = false;
  for (uint32_t k = 0; k < bundles[1].m_cResources.Size(); ++k) {
    members.emplace(bundles[1].m_cResources[k].m_nType, bundles[1].m_cResources[k].m_nInstance);
    reordered |= bundles[1].m_cResources[k].m_nInstance != k;
  }
  EXPECT_EQ(members, many);
  EXPECT_TRUE(reordered);

  // Growing again: more bundles than before.
  f.m_Bundles.push_back({"Third", 0, {}});
  ASSERT_TRUE(ReadIndex(index, f));
  ASSERT_TRUE(source->SetBundlesFromHashIndex(index));
  EXPECT_EQ(source->GetBundleSet().GetBundleCount(), 3u);
  EXPECT_EQ(source->GetBundleSet().GetBundles()[2].m_sName, String("Third"));

  source->SetBundleGroup(5, "Voice", 1);
  source->AddBundleToGroup(5, "One");
  // Group 7 was never set up; adding a bundle to it grows the list to 8 groups. The ones in
  // between, such as group 0, exist with empty names.
  source->AddBundleToGroup(7, "Big");
  auto& groups = source->GetBundleSet().GetBundleGroups();
  ASSERT_EQ(groups.Size(), 8u);
  EXPECT_EQ(groups[0].m_sName, String());
  EXPECT_EQ(groups[5].m_sName, String("Voice"));
  EXPECT_EQ(groups[5].m_bEnabledByDefault, 1);
  ASSERT_EQ(groups[5].m_cBundleNames.Size(), 1u);
  EXPECT_EQ(groups[7].m_cBundleNames[0], String("Big"));
  source->ClearBundleGroups();
  EXPECT_EQ(source->GetBundleSet().GetBundleGroups().Size(), 0u);
}

TEST_F(HashIndexUpdateTest, CollectingBundleResourcesDropsStaleCopiesOfTheSelection) {
  struct Case {
    std::set<String> names;
    std::vector<bool> dropped;  // for (1,1) in A, (1,2) in B, (1,3) in no bundle
  };
  // A selection that matches no bundle, whether empty or with an unknown name, covers every
  // resource, even (1, 3), which is in no bundle. As soon as one name matches, only the members of
  // the named bundles are affected.
  const Case cases[] = {
      {{"A"}, {true, false, false}},
      {{"A", "B"}, {true, true, false}},
      {{}, {true, true, true}},
      {{"nomatch"}, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size());
    // The entry (1, 4) belongs to A but is current, so it must keep its copy even when A is
    // selected.
    auto source = Open({Stored(1, 1, 4, 100, 1, RDBLOCATIONFLAG_OutOfDate | 0x01),
                        Stored(1, 2, 120, 100, 2, RDBLOCATIONFLAG_OutOfDate),
                        Stored(1, 3, 236, 100, 3, RDBLOCATIONFLAG_OutOfDate), Stored(1, 4, 352, 100, 4)},
                       {Bundle("A", {{1, 1}, {1, 4}}), Bundle("B", {{1, 2}})});
    ASSERT_TRUE(source->SaveIndices(true));
    source->CollectBundleResources(c.names);
    for (uint32_t i = 0; i < 3; ++i) {
      const RDBLocation l = Location(*source, 1, i + 1);
      EXPECT_EQ(l.m_nRDBFile, c.dropped[i] ? RDBLOCATIONFILEINDEX_Invalid : 0) << i;
      // Dropping a copy also clears the out-of-date flag: with no stored bytes left, there is
      // nothing that could be stale.
      EXPECT_EQ(bool(l.m_nFlags & RDBLOCATIONFLAG_OutOfDate), !c.dropped[i]) << i;
    }
    // (1, 1) is dropped in each of the cases, and only the out-of-date bit goes; its 0x01 stays.
    EXPECT_EQ(Location(*source, 1, 1).m_nFlags, 0x01);
    EXPECT_EQ(Location(*source, 1, 4).m_nRDBFile, 0);
    EXPECT_TRUE(source->AllFlagsSet(LOCALRDBFLAG_IndicesChanged));
  }
}

TEST_F(HashIndexUpdateTest, DuplicatesBetweenTwoSources) {
  // This source expects hashes 1..4; the other holds (1,1) with the expected
  // copy, (1,2) with another, lists (1,3) without a copy and (9,9) alone.
  auto main = Open({Stored(1, 1, 4, 100, 1), Stored(1, 2, 120, 100, 2), Stored(1, 3, 236, 100, 3)});
  for (uint32_t flags : {uint32_t(LOCALRDBFLAG_IndexPermitResizing), 0u}) {
    SCOPED_TRACE(flags);
    // Listed but not stored: with file 255, Open() writes no slot for it.
    LeIdxEntry_s absent = Stored(1, 3, 0, 100, 3);
    absent.m_nFile = 255;
    absent.m_nOffset = 0;
    // Each pass opens its own folder, so the second source does not start from the files of the
    // first.
    auto other = Open({Stored(1, 1, 4, 100, 1), Stored(1, 2, 120, 100, 7), absent, Stored(9, 9, 236, 100, 9)}, {},
                      flags ? "sub/" : "sub2/", flags);
    // `main` is used in both passes, so the marks left by the first have to be cleared before the
    // second.
    for (uint32_t i = 1; i <= 3; ++i)
      main->FindLocation(ResourceID_t(1, i), nullptr, false)->m_nFlags &= uint8_t(~RDBLOCATIONFLAG_Duplicate);
    main->MarkDuplicatesWith(*other);
    auto dup = [](LocalRDBSource_c& s, uint32_t t, uint32_t i) {
      return bool(Location(s, t, i).m_nFlags & RDBLOCATIONFLAG_Duplicate);
    };
    // Without the other's local hashes its stored copies cannot be trusted.
    EXPECT_EQ(dup(*main, 1, 1), flags != 0);
    // Exactly one of the two sources marks (1, 1): `main` when the other's copy is known to match,
    // otherwise the other one.
    EXPECT_EQ(dup(*other, 1, 1), flags == 0);
    EXPECT_FALSE(dup(*main, 1, 2));
    // The other holds hash 7 where 2 is expected, so its copy cannot stand in for this one and it
    // takes the mark itself.
    EXPECT_TRUE(dup(*other, 1, 2));
    EXPECT_FALSE(dup(*main, 1, 3));
    EXPECT_TRUE(dup(*other, 1, 3));
    // A resource that only one source lists has no counterpart and is left unmarked.
    EXPECT_FALSE(dup(*other, 9, 9));
  }
}
