// The published hash index: its file form in every version, the ceilings, the
// version 2 image, differences and the patch index.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::DiffIndexBytes;
using testsupport::DiffIndexRecord_s;
using testsupport::FilledDigest;
using testsupport::HashDiffFixture_s;
using testsupport::HashEntry_s;
using testsupport::HashIndexFixture_s;
using testsupport::TempDir_c;

namespace {

// Copies a fixture's 16 bytes into the digest type the index returns, so that the two can be
// compared directly.
MD5Digest_t Digest(const testsupport::Digest16_t& d) {
  MD5Digest_t out;
  memcpy(out.m_Digest, d.data(), 16);
  return out;
}

// Derives every checked value from `fill`, so a test can tell from one number which record it got.
// Fill 3 gives size 300, aux 21, a hash of 0x03 bytes and a source hash of 0x83 bytes. The
// language packs 'd' into the low byte and 'e' into the high one.
HashEntry_s Entry(uint32_t type, uint32_t instance, uint8_t fill, uint8_t flags = 0) {
  HashEntry_s e;
  e.m_nType = type;
  e.m_nInstance = instance;
  e.m_nSize = 100u * fill;
  e.m_nAux = 7u * fill;
  e.m_Hash = FilledDigest(fill);
  e.m_nFlags = flags;
  e.m_nLanguage = uint16_t('d' | ('e' << 8));
  // The cast wraps for fills from 0x80 up: 0x90 gives 0x10. Tests that pass a running counter as
  // the fill depend on this staying a byte.
  e.m_SourceHash = FilledDigest(uint8_t(fill + 0x80));
  return e;
}

// A memory stream over a copy of `bytes`, at position 0.
struct Stream {
  explicit Stream(const std::string& bytes) {
    m_Buffer.Write(bytes.data(), uint32_t(bytes.size()));
    m_Buffer.Seek(0, 0);
  }
  IOBuffer m_Buffer;
};

// Reads into an index that may already hold entries. Several tests call it twice on one index,
// first with a good image and then with a bad one, to see what the failed read leaves behind.
bool ReadInto(RDBHashIndex_c& index, const std::string& bytes) {
  Stream s(bytes);
  return index.Read(s.m_Buffer);
}

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. After a failed
// write the caller still gets the bytes that were taken, and the test is marked as failed.
std::string WriteOut(const RDBHashIndex_c& index) {
  IOBuffer out;
  EXPECT_TRUE(index.Write(out));
  return std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize());
}

// The entries as (type, instance, flags, size, aux, hash byte 0, language, source byte 0).
std::vector<std::vector<uint32_t>> Table(RDBHashIndex_c& index) {
  std::vector<std::vector<uint32_t>> t;
  for (uint32_t i = 0; i < index.GetNoOfEntries(); ++i) {
    const RDBHashEntry_t* e = index.GetEntryAt(i);
    t.push_back({e->m_nType, e->m_nInstance, e->m_nFlags, e->m_nSize, e->m_nAux, e->m_Hash.m_Digest[0], e->m_Language,
                 e->m_SourceHash.m_Digest[0]});
  }
  return t;
}

// gtest builds a new fixture for each test, so the log starts empty there. Within one test the
// lines add up, which is why the loops clear the log before the step whose messages they count.
class HashIndexTest : public ::testing::Test {
 protected:
  // Counts the log calls whose text contains `needle`; a call counts once however often the text
  // occurs in it. Expecting exactly 1 shows both that the message came and that it was not
  // repeated.
  size_t LogLines(const std::string& needle) {
    size_t n = 0;
    for (const auto& c : m_Log.Calls()) n += c.text.find(needle) != std::string::npos;
    return n;
  }
  testsupport::RecordingPrintBackend_c m_Log;
};

}  // namespace

// Writes the same contents in each version and checks which fields come back. Packs appear from
// version 3, their size from 4, the language from 5, bundles from 6 and the source hash from 7. A
// field that the version lacks must read as zero, not as leftover bytes.
TEST_F(HashIndexTest, EveryVersionReadsItsFields) {
  for (uint32_t version = 2; version <= 7; ++version) {
    SCOPED_TRACE(version);
    HashIndexFixture_s f;
    f.m_nVersion = version;
    // Instance 0xFFFFFFFF and type 0x80000000 are in ascending order only when compared as
    // unsigned numbers. A signed comparison would sort them to the front, so these keys guard both
    // the order check and the lookup.
    f.m_Entries = {Entry(5, 1, 1, 0x21), Entry(5, 0xFFFFFFFF, 2), Entry(0x80000000, 3, 3, 0x01)};
    f.m_Packs = {{5, 4096, FilledDigest(9), {1, 0xFFFFFFFF}}};
    f.m_Bundles = {{"Base", 1, {{5, 1}, {0x80000000, 3}}}, {"Extra", 0, {}}};
    RDBHashIndex_c index;
    ASSERT_TRUE(ReadInto(index, f.Bytes()));
    ASSERT_EQ(index.GetNoOfEntries(), 3u);
    const RDBHashEntry_t* e = index.FindEntry(0x80000000, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->m_nFlags, 0x01u);
    EXPECT_EQ(e->m_nSize, 300u);
    EXPECT_EQ(e->m_nAux, 21u);
    EXPECT_EQ(e->m_Hash, Digest(FilledDigest(3)));
    EXPECT_EQ(e->m_Language, version >= 5 ? uint16_t('d' | ('e' << 8)) : 0);
    EXPECT_EQ(e->m_SourceHash, version >= 7 ? Digest(FilledDigest(0x83)) : MD5Digest_t());
    EXPECT_NE(index.FindEntry(5, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(index.FindEntry(5, 2), nullptr);
    // No record may have type 0, so looking up the zero key has to find nothing instead of some
    // blank entry.
    EXPECT_EQ(index.FindEntry(0, 0), nullptr);

    EXPECT_EQ(index.GetNoOfPacks(), version >= 3 ? 1u : 0u);
    if (version >= 3) {
      const RDBHashPack_t* p = index.GetPackAt(0);
      // A version 3 pack has its hash and instances but no size, hence the 0 there.
      EXPECT_EQ(p->m_nSize, version >= 4 ? 4096u : 0u);
      EXPECT_EQ(p->m_Hash, Digest(FilledDigest(9)));
      ASSERT_EQ(p->m_cInstances.Size(), 2u);
      EXPECT_EQ(p->m_cInstances[1], 0xFFFFFFFFu);
    }
    EXPECT_EQ(index.GetNoOfBundles(), version >= 6 ? 2u : 0u);
    if (version >= 6) {
      const RDBHashBundle_t* b = index.GetBundleAt(0);
      EXPECT_EQ(b->m_sName, String("Base"));
      EXPECT_TRUE(b->m_bMandatory);
      ASSERT_EQ(b->m_cResources.Size(), 2u);
      EXPECT_EQ(b->m_cResources[1].m_nType, 0x80000000u);
      EXPECT_EQ(b->m_cResources[1].m_nInstance, 3u);
      EXPECT_FALSE(index.GetBundleAt(1)->m_bMandatory);
    }
  }
  // The nearest versions outside the range 2 to 7, one on each side. The entry behind the header
  // is well formed, so the version is the only ground for refusal.
  for (uint32_t version : {1u, 8u}) {
    HashIndexFixture_s f;
    f.m_nVersion = version;
    f.m_Entries = {Entry(5, 1, 1)};
    RDBHashIndex_c index;
    EXPECT_FALSE(ReadInto(index, f.Bytes()));
    EXPECT_TRUE(m_Log.Contains("RDBHashIndex has unknown version " + std::to_string(version) + ", only supports: 2-7"));
  }
  RDBHashIndex_c index;
  // The magic is logged as a little-endian number: the bytes 'R' 'D' 'H' 'X' are 52 44 48 58 and
  // print as 58484452.
  EXPECT_FALSE(ReadInto(index, "RDHX"));
  EXPECT_TRUE(m_Log.Contains("RDBHashIndex has unknown magic (58484452)"));
}

// A header cut short is judged on the fields that arrived whole (a field the
// cut runs through reads as zero) and changes nothing; so does a stream that
// had failed before the read.
TEST_F(HashIndexTest, ShortHeaderIsJudgedOnTheFieldsThatArrived) {
  HashIndexFixture_s f;
  f.m_nVersion = 7;
  f.m_Entries = {Entry(5, 1, 1)};
  const std::string bytes = f.Bytes();
  // The header is four 32-bit fields: magic, version, entry count and type count. A cut at 15
  // leaves bytes 8 to 11 whole, so the entry count reads 1, but takes the last byte of the type
  // count, which then reads 0 and not a partial value. A cut at 8 falls exactly behind the
  // version, so both counts read 0.
  const struct {
    size_t cut;
    const char* message;
  } cases[] = {
      {0, "RDBHashIndex has unknown magic (00000000)"},
      {3, "RDBHashIndex has unknown magic (00000000)"},
      {6, "RDBHashIndex has unknown version 0, only supports: 2-7"},
      {8, "(failed:1, nEntryCount=0, nTypeCount=0)"},
      {15, "(failed:1, nEntryCount=1, nTypeCount=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    RDBHashIndex_c index;
    // The good read comes first so that the refused one has an entry it could lose; the count of 1
    // below is that entry.
    ASSERT_TRUE(ReadInto(index, bytes));
    m_Log.Clear();
    EXPECT_FALSE(ReadInto(index, bytes.substr(0, c.cut)));
    EXPECT_EQ(LogLines(c.message), 1u);
    EXPECT_EQ(index.GetNoOfEntries(), 1u);
  }

  RDBHashIndex_c index;
  ASSERT_TRUE(ReadInto(index, bytes));
  Stream failed(bytes);
  // The stream holds the complete image, so the failed state alone must make the read return
  // false.
  failed.m_Buffer.SetFailed(true);
  EXPECT_FALSE(index.Read(failed.m_Buffer));
  EXPECT_EQ(index.GetNoOfEntries(), 1u);

  // The patch index the same way: a cut through the version, then one through the count.
  const std::string diffs = DiffIndexBytes({{FilledDigest(1), FilledDigest(2), 10}});
  m_Log.Clear();
  Stream cutVersion(diffs.substr(0, 6));
  EXPECT_FALSE(index.ReadDiffIndex(cutVersion.m_Buffer, "cut"));
  // The newline in the needle pins the end of the number, so that only version 0 itself matches.
  EXPECT_EQ(LogLines("patch index cut has unknown version 0\n"), 1u);
  m_Log.Clear();
  Stream cutCount(diffs.substr(0, 10));
  EXPECT_FALSE(index.ReadDiffIndex(cutCount.m_Buffer, "cut"));
  // A cut through the count is refused without a message, unlike the cut through the version
  // above.
  EXPECT_TRUE(m_Log.Calls().empty());
  EXPECT_EQ(index.GetNoOfDiffs(), 0u);
}

// Each count at its ceiling passes that check (and, with no records behind it,
// fails on the missing bytes instead); one more is refused by the ceiling.
TEST_F(HashIndexTest, CountsAtAndPastTheirCeilings) {
  // The message tells the two kinds of refusal apart. A ceiling reports the count it rejected,
  // while a count that passed its ceiling fails later, in the section whose records are missing.
  struct Case {
    const char* name;
    HashIndexFixture_s fixture;
    const char* message;
  };
  // Builds a file with one real entry and lets `set` overwrite a declared count. The header then
  // promises more than follows, so a huge count can be tested without writing its records.
  auto declared = [](uint32_t version, auto set) {
    HashIndexFixture_s f;
    f.m_nVersion = version;
    f.m_Entries = {Entry(5, 1, 1)};
    set(f);
    return f;
  };
  // The highest counts let through are 9,999,999 entries, 9,999 types and 999,999 packs. The
  // bundle row is reported under "(packs)", the same text that missing pack bytes give.
  const Case cases[] = {
      {"entries at", declared(2, [](auto& f) { f.m_nDeclaredEntries = 9999999; }), "(types/instances)"},
      {"entries past", declared(2, [](auto& f) { f.m_nDeclaredEntries = 10000000; }),
       "nEntryCount=10000000, nTypeCount=1"},
      {"types at", declared(2, [](auto& f) { f.m_nDeclaredTypes = 9999; }), "(types/instances)"},
      {"types past", declared(2, [](auto& f) { f.m_nDeclaredTypes = 10000; }), "nEntryCount=1, nTypeCount=10000"},
      {"packs at", declared(3, [](auto& f) { f.m_nDeclaredPacks = 999999; }), "(packs)"},
      {"packs past", declared(3, [](auto& f) { f.m_nDeclaredPacks = 1000000; }), "nPackCount=1000000"},
      {"bundles past", declared(6, [](auto& f) { f.m_nDeclaredBundles = 1000; }), "(packs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    RDBHashIndex_c index;
    EXPECT_FALSE(ReadInto(index, c.fixture.Bytes()));
    EXPECT_EQ(LogLines(c.message), 1u);
    EXPECT_EQ(index.GetNoOfEntries(), 0u);
  }

  // Instance counts with their records: 999,999 in one group reads, 1,000,000 is refused.
  for (uint32_t n : {999999u, 1000000u}) {
    HashIndexFixture_s f;
    f.m_nVersion = 2;
    f.m_Entries.reserve(n);
    // Ascending instances of one type keep the order valid, so only the size of the group can
    // decide the outcome.
    for (uint32_t i = 0; i < n; ++i) f.m_Entries.push_back(Entry(9, i, 1));
    m_Log.Clear();
    RDBHashIndex_c index;
    // One body serves both sizes: the comparison with 999999 is the expected result of the read,
    // true on the first pass and false on the second.
    EXPECT_EQ(ReadInto(index, f.Bytes()), n == 999999u);
    EXPECT_EQ(index.GetNoOfEntries(), n == 999999u ? n : 0u);
    EXPECT_EQ(LogLines("nInstanceCount=1000000"), n == 999999u ? 0u : 1u);
  }
  // 9,999 types of one entry each read.
  HashIndexFixture_s f;
  f.m_nVersion = 2;
  // Types start at 1 because type 0 is refused. With one entry each, the type count stands exactly
  // at its ceiling of 9,999.
  for (uint32_t t = 1; t <= 9999; ++t) f.m_Entries.push_back(Entry(t, 0, 1));
  RDBHashIndex_c index;
  EXPECT_TRUE(ReadInto(index, f.Bytes()));
  EXPECT_EQ(index.GetNoOfEntries(), 9999u);
}

TEST_F(HashIndexTest, MalformedTablesAreRefusedAndLeaveNoEntries) {
  struct Case {
    const char* name;
    std::vector<HashEntry_s> entries;
    // Added to the real number of records to get the count in the header: two entries with -1
    // declare 1, with +1 declare 3.
    int declaredDelta;
    const char* message;  // null: refused silently
    // What remains of the one entry read beforehand: 0 when the refused read had already replaced
    // the table, 1 when it stopped before touching it.
    uint32_t entriesAfter = 0;
  };
  const Case cases[] = {
      {"one more record than declared", {Entry(5, 1, 1), Entry(5, 2, 2)}, -1, nullptr},
      // Refused before the table is sized: the table stays as it was.
      {"one record fewer than declared", {Entry(5, 1, 1), Entry(5, 2, 2)}, +1, "(types/instances)", 1},
      {"instances descending", {Entry(5, 2, 1), Entry(5, 1, 2)}, 0, "(types/instances)"},
      {"key twice", {Entry(5, 1, 1), Entry(5, 1, 2)}, 0, "(types/instances)"},
      {"types descending", {Entry(6, 1, 1), Entry(5, 1, 2)}, 0, "(types/instances)"},
      {"type 0", {Entry(0, 1, 1), Entry(5, 1, 2)}, 0, "(types/instances)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HashIndexFixture_s good;
    good.m_Entries = {Entry(1, 1, 1)};
    HashIndexFixture_s f;
    f.m_nVersion = 4;
    f.m_Entries = c.entries;
    f.m_nDeclaredEntries = uint32_t(int(c.entries.size()) + c.declaredDelta);
    // Cleared before the good read as well, so in the silent case neither of the two reads may log
    // anything.
    m_Log.Clear();
    RDBHashIndex_c index;
    ASSERT_TRUE(ReadInto(index, good.Bytes()));
    EXPECT_FALSE(ReadInto(index, f.Bytes()));
    EXPECT_EQ(index.GetNoOfEntries(), c.entriesAfter);
    if (c.message)
      EXPECT_EQ(LogLines(c.message), 1u);
    else
      EXPECT_TRUE(m_Log.Calls().empty());
  }

  // Truncation inside the packs or bundles: entries and packs are emptied.
  HashIndexFixture_s f;
  f.m_nVersion = 6;
  f.m_Entries = {Entry(5, 1, 1)};
  f.m_Packs = {{5, 1, FilledDigest(1), {1, 2, 3}}};
  f.m_Bundles = {{"Base", 1, {{5, 1}}}};
  const std::string bytes = f.Bytes();
  for (size_t cut : {bytes.size() - 1, bytes.size() - 20, bytes.size() - 40}) {
    m_Log.Clear();
    RDBHashIndex_c index;
    ASSERT_TRUE(ReadInto(index, bytes));
    EXPECT_FALSE(ReadInto(index, bytes.substr(0, cut)));
    // The entry table itself was complete in these images. It is emptied all the same, so a failed
    // read does not leave entries standing without their packs and bundles.
    EXPECT_EQ(index.GetNoOfEntries(), 0u);
    EXPECT_EQ(index.GetNoOfPacks(), 0u);
    EXPECT_EQ(LogLines("failed to read RDBHashIndex (packs)"), 1u);
  }
}

// A table large enough to be backed with memory beside the parse reads every
// record as a small one does; out of order at its end, it leaves no entries.
TEST_F(HashIndexTest, LargeTableReadsEveryRecord) {
  HashIndexFixture_s f;
  const uint32_t n = 160000;  // a table of more than 8 MiB
  f.m_Entries.reserve(n);
  // Four types of 40,000 instances each: i = 40000 is (2, 0) and the last record is (4, 39999).
  // The fill wraps every 256 records, so neighbours differ and a shifted record would show.
  for (uint32_t i = 0; i < n; ++i) f.m_Entries.push_back(Entry(1 + i / 40000, i % 40000, uint8_t(i)));
  const std::string bytes = f.Bytes();
  RDBHashIndex_c index;
  ASSERT_TRUE(ReadInto(index, bytes));
  ASSERT_EQ(index.GetNoOfEntries(), n);
  for (uint32_t i = 0; i < n; ++i) {
    const RDBHashEntry_t* e = index.GetEntryAt(i);
    const HashEntry_s& x = f.m_Entries[i];
    // One ASSERT over all fields ends the test at the first wrong record and prints its position,
    // where separate EXPECTs could report 160,000 times.
    ASSERT_TRUE(e->m_nType == x.m_nType && e->m_nInstance == x.m_nInstance && e->m_nSize == x.m_nSize &&
                e->m_nAux == x.m_nAux && e->m_Hash == Digest(x.m_Hash) && e->m_nFlags == x.m_nFlags &&
                e->m_Language == x.m_nLanguage && e->m_SourceHash == Digest(x.m_SourceHash))
        << i;
  }
  // Written back, the version 2 image spans many of the writer's blocks.
  HashIndexFixture_s v2;
  v2.m_nVersion = 2;
  v2.m_Entries = f.m_Entries;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two images of several megabytes.
  EXPECT_TRUE(WriteOut(index) == v2.Bytes());
  // Turns the last key from (4, 39999) into (4, 0), behind (4, 39998). The order breaks only at
  // the very last record, after all the others have been parsed.
  f.m_Entries.back().m_nInstance = 0;
  EXPECT_FALSE(ReadInto(index, f.Bytes()));
  EXPECT_EQ(index.GetNoOfEntries(), 0u);
}

TEST_F(HashIndexTest, FileRootHashAndVersion2Save) {
  TempDir_c dir;
  HashIndexFixture_s f;
  f.m_nVersion = 7;
  // Flags 0xFF set every bit, so the save below shows exactly which one the writer leaves out.
  f.m_Entries = {Entry(5, 1, 1, 0x21), Entry(7, 2, 2, 0xFF)};
  f.m_Packs = {{5, 1, FilledDigest(1), {1}}};
  f.m_Bundles = {{"Base", 1, {{5, 1}}}};
  const std::string bytes = f.Bytes();
  const std::string path = dir.File("RDBHashIndex.bin");
  ASSERT_TRUE(testsupport::WriteFile(path, bytes));

  RDBHashIndex_c index;
  ASSERT_TRUE(index.LoadFromFile(path.c_str()));
  MD5Digest_t md5;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), md5);
  // The root hash is the MD5 of the whole file as it lies on disk, so it changes with the version
  // written even when the entries are the same.
  EXPECT_EQ(index.m_RootHash, md5);
  EXPECT_EQ(HashToHexString(index.m_RootHash), md5.ToHexString());
  // The index is saved right after this failed load and must still hold both entries: a missing
  // file leaves the table alone.
  EXPECT_FALSE(index.LoadFromFile(dir.File("missing.bin").c_str()));

  // The saved version 2 file: flags without 0x08, no packs, bundles, languages or source hashes.
  const std::string saved = dir.File("saved.bin");
  ASSERT_TRUE(index.SaveToFile(saved.c_str()));
  HashIndexFixture_s expected;
  expected.m_nVersion = 2;
  expected.m_Entries = f.m_Entries;
  // 0xFF without 0x08 is 0xF7. The other entry's 0x21 does not contain the bit and is written
  // unchanged.
  expected.m_Entries[1].m_nFlags = 0xF7;
  EXPECT_EQ(testsupport::ReadFile(saved), expected.Bytes());
  RDBHashIndex_c back;
  ASSERT_TRUE(back.LoadFromFile(saved.c_str()));
  EXPECT_EQ(back.GetNoOfPacks(), 0u);
  EXPECT_EQ(back.GetNoOfBundles(), 0u);
  EXPECT_EQ(back.FindEntry(7, 2)->m_nFlags, 0xF7u);
  EXPECT_EQ(back.FindEntry(7, 2)->m_Language, 0u);
}

// A stream that takes only the start of the image fails the write, whether it
// stops taking bytes at the first block or at a later one.
TEST_F(HashIndexTest, AWriteTheStreamCutsShortFails) {
  HashIndexFixture_s f;
  // Types 1, 2 and 3 get 4,000, 4,000 and 2,000 entries, which is where the three groups in the
  // size below come from.
  for (uint32_t i = 0; i < 10000; ++i) f.m_Entries.push_back(Entry(1 + i / 4000, i, uint8_t(i)));
  RDBHashIndex_c index;
  ASSERT_TRUE(ReadInto(index, f.Bytes()));
  // The header takes 16 bytes, each type group 8 and each version 2 record 29 (instance, size,
  // aux, hash and flags: 4 + 4 + 4 + 16 + 1), in all 290,040 bytes.
  const size_t nImage = 16 + 3 * 8 + 10000 * 29;
  for (uint64_t room : {uint64_t(100), uint64_t(70000)}) {
    SCOPED_TRACE(room);
    IOBuffer out;
    ASSERT_TRUE(out.Reserve(room));
    out.SetFixedSize();
    // Guards the test itself: if Reserve gave more room than asked for and the image fitted, the
    // write would rightly succeed.
    ASSERT_LT(out.GetCapacity(), nImage);
    EXPECT_FALSE(index.Write(out));
  }
  IOBuffer whole;
  ASSERT_TRUE(whole.Reserve(nImage));
  whole.SetFixedSize();
  EXPECT_TRUE(index.Write(whole));
  // A buffer of exactly the image's size is enough, so the writer must not ask for spare room.
  EXPECT_EQ(whole.GetSize(), nImage);
}

// A difference turns the index at one level into the one at the next: applied
// and written, it gives the bytes of the later index.
TEST_F(HashIndexTest, DifferenceAppliedEqualsTheIndexItLeadsTo) {
  HashIndexFixture_s before;
  before.m_nVersion = 2;
  for (uint32_t t = 10; t < 20; ++t)
    for (uint32_t i = 0; i < 50; ++i) before.m_Entries.push_back(Entry(t, i * 2, uint8_t(t + i)));
  // Every tenth instance leaves, every sixth changes; new instances come
  // between old ones and a new type in front of all.
  HashIndexFixture_s after;
  after.m_nVersion = 2;
  HashDiffFixture_s diff;
  for (const HashEntry_s& e : before.m_Entries) {
    // Deletion is tested first, so an instance divisible by both 10 and 6, such as 30, leaves and
    // is not also listed as changed. Each type loses 10 of its 50 entries and has 13 changed.
    if (e.m_nInstance % 10 == 0) {
      diff.m_Deletions.emplace_back(e.m_nType, e.m_nInstance);
      continue;
    }
    HashEntry_s n = e;
    if (e.m_nInstance % 6 == 0) {
      n.m_Hash = FilledDigest(0xEE);
      n.m_nSize += 1;
      n.m_nFlags = 0x01;
      // An addition carries the whole record, not only the changed fields, and serves for new and
      // changed entries alike.
      diff.m_Additions.push_back(n);
    }
    after.m_Entries.push_back(n);
  }
  std::vector<HashEntry_s> added = {Entry(3, 0, 0x43)};
  // Instances 1, 21, 41, 61 and 81 are odd while the old ones are all even, so each has to be
  // merged between two existing entries.
  for (uint32_t i = 1; i < 100; i += 20) added.push_back(Entry(15, i, 0x42, 0x20));
  auto less = [](const HashEntry_s& x, const HashEntry_s& y) {
    return x.m_nType != y.m_nType ? x.m_nType < y.m_nType : x.m_nInstance < y.m_nInstance;
  };
  for (const HashEntry_s& e : added) {
    // Both lists must stay in ascending key order: the index refuses a table out of order, and
    // `after` has to match the written image byte for byte.
    after.m_Entries.insert(std::lower_bound(after.m_Entries.begin(), after.m_Entries.end(), e, less), e);
    diff.m_Additions.insert(std::lower_bound(diff.m_Additions.begin(), diff.m_Additions.end(), e, less), e);
  }

  RDBHashIndex_c index;
  ASSERT_TRUE(ReadInto(index, before.Bytes()));
  Stream s(diff.Bytes());
  ASSERT_TRUE(index.ApplyDiff(s.m_Buffer));
  EXPECT_EQ(WriteOut(index), after.Bytes());
  // Applying a difference sets 0x08 on the entries it added or changed. The byte comparison above
  // passes all the same because the writer drops that bit.
  for (const HashEntry_s& e : diff.m_Additions)
    EXPECT_EQ(index.FindEntry(e.m_nType, e.m_nInstance)->m_nFlags, e.m_nFlags | 0x08u);
  // Instance 2 is a multiple of neither 6 nor 10, so the difference did not name it and the bit
  // must stay clear.
  EXPECT_EQ(index.FindEntry(10, 2)->m_nFlags, 0u);
}

TEST_F(HashIndexTest, DifferenceCases) {
  HashIndexFixture_s base;
  base.m_nVersion = 7;
  base.m_Entries = {Entry(5, 1, 1), Entry(5, 2, 2), Entry(8, 1, 3)};
  struct Case {
    const char* name;
    HashDiffFixture_s diff;
    std::vector<std::vector<uint32_t>> expected;  // as Table()
  };
  auto diffOf = [](std::vector<std::pair<uint32_t, uint32_t>> del, std::vector<HashEntry_s> add) {
    HashDiffFixture_s d;
    d.m_Deletions = std::move(del);
    d.m_Additions = std::move(add);
    return d;
  };
  const uint32_t de = 'd' | ('e' << 8);
  // Rows as Table() returns them for the three base entries; fill 1 gives size 100, aux 7, hash
  // byte 1 and source byte 0x81.
  const std::vector<uint32_t> e51 = {5, 1, 0, 100, 7, 1, de, 0x81};
  const std::vector<uint32_t> e52 = {5, 2, 0, 200, 14, 2, de, 0x82};
  const std::vector<uint32_t> e81 = {8, 1, 0, 300, 21, 3, de, 0x83};
  // Language and source hash do not come from the difference: a key that was in the index keeps
  // its own, a new key gets zeros. Each added row also has 0x08 in its flags, so 0x20 becomes 0x28
  // and 0x01 becomes 0x09.
  const Case cases[] = {
      {"delete a missing pair", diffOf({{6, 1}, {5, 3}}, {}), {e51, e52, e81}},
      {"delete", diffOf({{5, 2}}, {}), {e51, e81}},
      // The re-added entry keeps its language and source hash.
      {"delete then re-add", diffOf({{5, 2}}, {Entry(5, 2, 9, 0x01)}), {e51, {5, 2, 0x09, 900, 63, 9, de, 0x82}, e81}},
      {"insert before the first type",
       diffOf({}, {Entry(1, 7, 4, 0x20)}),
       {{1, 7, 0x28, 400, 28, 4, 0, 0}, e51, e52, e81}},
      {"insert between and after",
       diffOf({}, {Entry(5, 0xFFFFFFFF, 4), Entry(9, 0, 5)}),
       {e51, e52, {5, 0xFFFFFFFF, 0x08, 400, 28, 4, 0, 0}, e81, {9, 0, 0x08, 500, 35, 5, 0, 0}}},
      {"a pair twice takes the last",
       diffOf({}, {Entry(5, 1, 4), Entry(5, 1, 5)}),
       {{5, 1, 0x08, 500, 35, 5, de, 0x81}, e52, e81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RDBHashIndex_c index;
    ASSERT_TRUE(ReadInto(index, base.Bytes()));
    Stream s(c.diff.Bytes());
    EXPECT_TRUE(index.ApplyDiff(s.m_Buffer));
    EXPECT_EQ(Table(index), c.expected);
  }

  // Wrong magic or version, a truncated stream in every section, and damaged
  // counts: false and the table as it was.
  HashDiffFixture_s full = diffOf({{5, 2}, {8, 1}}, {Entry(5, 2, 9), Entry(6, 1, 9), Entry(6, 2, 9)});
  const std::string bytes = full.Bytes();
  std::vector<std::pair<std::string, std::string>> bad;
  bad.emplace_back("magic", "RDDX" + bytes.substr(4));
  HashDiffFixture_s v3 = full;
  v3.m_nVersion = 3;
  bad.emplace_back("version", v3.Bytes());
  // The later cuts are measured from the group count, so they stay within the additions if the
  // list of deletions changes length.
  for (size_t cut :
       {size_t(0), size_t(10), size_t(14), size_t(20), full.GroupCountOffset() + 2, full.GroupCountOffset() + 6,
        full.GroupCountOffset() + 14, full.GroupCountOffset() + 40, bytes.size() - 1})
    bad.emplace_back("cut at " + std::to_string(cut), bytes.substr(0, cut));
  HashDiffFixture_s hugeDeletions = full;
  hugeDeletions.m_nDeclaredDeletions = 10000000;
  bad.emplace_back("deletions past the ceiling", hugeDeletions.Bytes());
  HashDiffFixture_s moreGroups = full;
  // The additions have types 5 and 6 and so form two groups; the third one declared has no bytes
  // behind it.
  moreGroups.m_nDeclaredGroups = 3;
  bad.emplace_back("one group more than present", moreGroups.Bytes());
  bad.emplace_back("type 0", diffOf({}, {Entry(0, 1, 1)}).Bytes());
  for (const auto& [name, image] : bad) {
    SCOPED_TRACE(name);
    RDBHashIndex_c index;
    ASSERT_TRUE(ReadInto(index, base.Bytes()));
    const auto before = Table(index);
    Stream s(image);
    EXPECT_FALSE(index.ApplyDiff(s.m_Buffer));
    // The deletions precede the additions in the stream, so a difference applied as it is read
    // would already have lost (5, 2) when the fault turns up. Equal tables show that nothing was
    // applied.
    EXPECT_EQ(Table(index), before);
  }
}

TEST_F(HashIndexTest, PatchIndex) {
  TempDir_c dir;
  const std::string path = dir.File("RDBDiffIndex.bin");
  const DiffIndexRecord_s a{FilledDigest(1), FilledDigest(2), 10};
  const DiffIndexRecord_s b{FilledDigest(1), FilledDigest(3), 20};
  // Has the same from and to hashes as `a` but another size, to show which of two equal keys is
  // kept.
  const DiffIndexRecord_s aAgain{FilledDigest(1), FilledDigest(2), 30};
  ASSERT_TRUE(testsupport::WriteFile(path, DiffIndexBytes({a, b, aAgain})));
  RDBHashIndex_c index;
  ASSERT_TRUE(index.LoadDiffIndex(path.c_str()));
  // Three records give two entries: the first record of a pair wins, so the size stays 10 and not
  // 30. ApplyDiff does the opposite and takes the last.
  EXPECT_EQ(index.GetNoOfDiffs(), 2u);
  ASSERT_NE(index.FindDiff(Digest(a.m_From), Digest(a.m_To)), nullptr);
  EXPECT_EQ(index.FindDiff(Digest(a.m_From), Digest(a.m_To))->m_nSize, 10u);
  EXPECT_EQ(index.FindDiff(Digest(b.m_From), Digest(b.m_To))->m_nSize, 20u);
  // The pair is ordered: a patch from one hash to another is not found for the way back.
  EXPECT_EQ(index.FindDiff(Digest(b.m_To), Digest(b.m_From)), nullptr);

  // A second load merges.
  const DiffIndexRecord_s c{FilledDigest(4), FilledDigest(5), 40};
  ASSERT_TRUE(testsupport::WriteFile(path, DiffIndexBytes({c, aAgain})));
  ASSERT_TRUE(index.LoadDiffIndex(path.c_str()));
  // Two old entries plus the new `c` make 3. The repeated pair in the second file does not replace
  // the size from the first load.
  EXPECT_EQ(index.GetNoOfDiffs(), 3u);
  EXPECT_EQ(index.FindDiff(Digest(a.m_From), Digest(a.m_To))->m_nSize, 10u);

  m_Log.Clear();
  EXPECT_FALSE(index.LoadDiffIndex(dir.File("missing.bin").c_str()));
  EXPECT_TRUE(m_Log.Calls().empty());

  struct Case {
    std::string image;
    std::string message;
  };
  std::string badMagic = DiffIndexBytes({a});
  // The changed byte is the highest in the little-endian number: 44 49 46 59 prints as 59464944.
  badMagic[3] = 'Y';
  // 0x500000 is 5,242,880, the first count refused outright. One less passes the ceiling and fails
  // only because the file ends after a single record.
  const Case cases[] = {
      {badMagic, "has unknown magic 59464944\n"},
      {DiffIndexBytes({a}, std::nullopt, 2), "has unknown version 2\n"},
      {DiffIndexBytes({a}, 0x500000), "has invalid entry count 5242880\n"},
      {DiffIndexBytes({a}, 0x4FFFFF), "is truncated\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    ASSERT_TRUE(testsupport::WriteFile(path, k.image));
    m_Log.Clear();
    RDBHashIndex_c fresh;
    EXPECT_FALSE(fresh.LoadDiffIndex(path.c_str()));
    EXPECT_EQ(LogLines("patch index " + path + " " + k.message), 1u);
    EXPECT_EQ(fresh.GetNoOfDiffs(), 0u);
  }
}
