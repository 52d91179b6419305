/*
 * Feeds intact and deliberately damaged category blobs, language records and resources to the
 * loader, and checks the error code, the texts that remain and what happens to the source. Parse
 * and ReadLanguage work on bytes in memory, while the last two tests go through files in the text
 * folder, the final one with a fake resource database beside them. All category texts land in the
 * one LDB_c instance, so they are unloaded, or the database is shut down, before the next state is
 * built.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "LDBTestSetup.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace ldbtest;
using testsupport::CategoryBlobSpec_s;
using testsupport::LanguageSpec_s;

namespace {

// Unloads first, so the count covers this blob alone. The texts stay loaded afterwards for the
// caller to look up, and the lock is released on return.
int32_t Parse(const std::string& bytes, size_t* textCount = nullptr) {
  LDB_n::ScopedLock lock;
  LDB_c& db = LDB_c::GetInstance();
  db.UnloadTexts();
  IOBuffer buffer;
  buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buffer.Seek(0, 0);
  const int32_t r = db.ParseCategory(buffer);
  if (textCount) *textCount = db.m_Texts.size();
  return r;
}

// The entry is copied out even when reading fails, so check the code before using it.
int32_t ReadLanguage(const std::string& bytes, LanguageEntry* out = nullptr) {
  IOBuffer buffer;
  buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buffer.Seek(0, 0);
  LanguageEntry entry;
  const int32_t r = entry.Read(buffer);
  if (out) *out = entry;
  return r;
}

const CategoryBlobSpec_s k_Blob{7, 0, {{1, "one"}, {2, "two"}}};

class LDBLoadTest : public TextFolderTest {
 protected:
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(LDBLoadTest, BlobCodesAndBounds) {
  const std::string good = testsupport::BuildCategoryBlob(k_Blob);
  size_t texts = 0;
  EXPECT_EQ(Parse(good, &texts), 0);
  EXPECT_EQ(texts, 2u);
  {
    LDB_n::ScopedLock lock;
    EXPECT_EQ(LDB_c::GetInstance().m_Texts.count({7, 1}), 1u);  // the header's category
  }

  // Patches the second entry's offset and length, 8 and 12 bytes into its 16. The digest is not
  // recomputed, and the first case still loads, so the digest does not cover the entry table.
  auto withEntry = [&](uint32_t offset, uint32_t length) {
    std::string blob = good;
    testsupport::PutU32(blob, testsupport::BlobEntryOffset(blob, 1) + 8, offset);
    testsupport::PutU32(blob, testsupport::BlobEntryOffset(blob, 1) + 12, length);
    return blob;
  };
  // The second text starts at 4 and needs length 4, as the zero byte counts: length 3 fails for
  // lack of it, and 5 reaches 9, past the block. 4 + 0xFFFFFFFD wraps to 1 in 32 bits, so a plain
  // sum check would let it through.
  const uint32_t size = 8;  // "one\0two\0"
  struct Case_s {
    const char* name;
    std::string blob;
    int32_t code;
  } cases[] = {
      {"offset = size, length 0", withEntry(size, 0), 0},
      {"offset = size + 1", withEntry(size + 1, 0), 5},
      {"length past the block", withEntry(4, 5), 5},
      {"offset + length wraps", withEntry(4, 0xFFFFFFFD), 5},
      {"span without terminator", withEntry(4, 3), 5},
      {"version 1", "TDC1" + good.substr(4), 7},
      {"no header", "XXXX" + good.substr(4), 8},
      {"category 0",
       [&] {
         std::string b = good;
         testsupport::PutU32(b, 4, 0);
         return b;
       }(),
       2},
      {"digest mismatch",
       [&] {
         std::string b = good;
         b[testsupport::k_nBlobDataOffset] ^= 1;
         return b;
       }(),
       2},
      {"data size beyond the bytes",
       [&] {
         std::string b = good;
         testsupport::PutU32(b, testsupport::k_nBlobDataSizeOffset, 0xFFFFFFF0);
         return b;
       }(),
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.blob, &texts), c.code);
    // A bad span in the second entry also costs the intact first one; a cut blob, tested below,
    // keeps what was read.
    EXPECT_EQ(texts, c.code == 0 ? 2u : 0u);
  }
}

// A blob cut short fails with 3; the texts of the entries read whole before the
// cut stay, none before the entry table is reached.
TEST_F(LDBLoadTest, BlobCutKeepsTheTextsReadBeforeTheCut) {
  const std::string good = testsupport::BuildCategoryBlob(k_Blob);
  const size_t table = testsupport::BlobEntryOffset(good, 0);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    size_t texts = 9;
    const int32_t code = Parse(good.substr(0, cut), &texts);
    // With fewer than four bytes the header mark is incomplete, which reads as no header.
    EXPECT_EQ(code, cut < 4 ? 8 : 3);
    // Entries take 16 bytes each, so a cut 20 bytes into the table leaves one text.
    EXPECT_EQ(texts, cut < table ? 0u : (cut - table) / 16);
  }
  // A count beyond the bytes allocates nothing for it and keeps the entries there are.
  std::string counted = good;
  // 0x10000000 entries of 16 bytes make exactly 2^32, which is 0 in 32 bits, so a size check done
  // in 32 bits would pass.
  testsupport::PutU32(counted, testsupport::k_nBlobCountOffset, 0x10000000);
  size_t texts = 0;
  EXPECT_EQ(Parse(counted, &texts), 3);
  EXPECT_EQ(texts, 2u);
  EXPECT_EQ(LDB_n::GetText(7, 2), "two");
}

TEST_F(LDBLoadTest, LanguageRecords) {
  LanguageSpec_s spec;
  spec.categories = {{100, 11}, {5, 12}};
  spec.lookups = {{5, "gui", "main"}};
  LanguageEntry entry;
  const std::string plain = testsupport::BuildLanguageRecord(spec);
  EXPECT_EQ(ReadLanguage(plain, &entry), 0);
  EXPECT_EQ(entry.m_Code, "en");
  EXPECT_EQ(entry.m_CategoryInstances.at(5), 12u);
  EXPECT_EQ(entry.m_CategoryLookup.at({"gui", "main"}), 5u);
  EXPECT_TRUE(entry.m_StripCategories.empty());
  EXPECT_TRUE(entry.m_FoldedCategories.empty());

  spec.strip = std::vector<uint32_t>{9};
  spec.folded = std::vector<uint32_t>{42, 43};
  const std::string full = testsupport::BuildLanguageRecord(spec);
  EXPECT_EQ(ReadLanguage(full, &entry), 0);
  EXPECT_EQ(entry.m_FoldedCategories, (std::vector<uint32_t>{42, 43}));

  // Cut anywhere before the optional lists, or inside them: invalid.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // A record may end before either optional list; the strip list with its single id takes 8
    // bytes.
    if (cut == plain.size() || cut == plain.size() + 8) continue;  // ends after a whole field 10 or 11
    SCOPED_TRACE(cut);
    EXPECT_EQ(ReadLanguage(full.substr(0, cut)), -1);
  }

  LanguageSpec_s none;
  m_Log.Clear();
  EXPECT_EQ(ReadLanguage(testsupport::BuildLanguageRecord(none)), -1);
  // A record without categories fails silently, whereas category id 0 below fails with the same
  // code and a message.
  EXPECT_TRUE(m_Log.Calls().empty());
  LanguageSpec_s zero;
  zero.categories = {{0, 1}};
  EXPECT_EQ(ReadLanguage(testsupport::BuildLanguageRecord(zero)), -1);
  EXPECT_TRUE(m_Log.Contains("Premature end of data in RDB language en.\n"));
  LanguageSpec_s extra = spec;
  extra.terminator = 1;
  EXPECT_EQ(ReadLanguage(testsupport::BuildLanguageRecord(extra)), 2);
  // A string length beyond the bytes.
  std::string longName = plain;
  // The length of the first string is at offset 4.
  testsupport::PutU32(longName, 4, 0x7FFFFFFF);
  EXPECT_EQ(ReadLanguage(longName), -1);
}

TEST_F(LDBLoadTest, BadLanguageFilesAreDeleted) {
  LanguageSpec_s en;
  en.categories = {{7, 1}};
  WriteLanguage(en);
  LanguageSpec_s de;
  de.code = "de";
  WriteLanguage(de);  // count 0
  // The result is 30 although en is valid. Only the file that failed, de with no categories, is
  // deleted.
  EXPECT_EQ(LDB_n::LoadLanguages(), 30);
  EXPECT_TRUE(std::filesystem::exists(LanguagePath("en")));
  EXPECT_FALSE(std::filesystem::exists(LanguagePath("de")));
  EXPECT_TRUE(m_Log.Contains("de.tdbl is invalid (-1)"));
}

TEST_F(LDBLoadTest, ResourceAndFileOrder) {
  LanguageSpec_s en;
  // Category 7 is stored as resource instance 70, the number the fake database is keyed by.
  en.categories = {{7, 70}};
  WriteLanguage(en);
  FakeResources_c resources;
  LDB_n::SetResourceAccess(&resources);

  // Resource first: a good resource wins over the file.
  resources.m_Blobs[70] = testsupport::BuildCategoryResource({7, 0, {{1, "resource"}}});
  WriteCategory({7, 0, {{1, "file"}}});
  EXPECT_EQ(LDB_n::Initialise(false, ""), 0);
  EXPECT_EQ(LDB_n::GetText(7, 1), "resource");
  EXPECT_EQ(resources.m_LastFlags, k_nFetchQuietMissing);

  // With "tdbc_override" a good file keeps the resource database from being asked.
  LDB_n::Shutdown();
  resources.m_Fetched.clear();
  DistributedValue_c::AddVariable("tdbc_override", Variant(true), false);
  EXPECT_EQ(LDB_n::Initialise(false, ""), 0);
  EXPECT_EQ(LDB_n::GetText(7, 1), "file");
  EXPECT_TRUE(resources.m_Fetched.empty());
  DistributedValue_c::DeleteVariable("tdbc_override");

  // One changed byte: the resource copy is marked out of date, the file is deleted.
  LDB_n::Shutdown();
  std::string bad = testsupport::BuildCategoryResource({7, 0, {{1, "resource"}}});
  // The resource wraps the blob in 12 bytes of its own, so this flips the first data byte and
  // breaks the digest, as the change to the file does below.
  bad[12 + testsupport::k_nBlobDataOffset] ^= 1;
  resources.m_Blobs[70] = bad;
  std::string badFile = testsupport::BuildCategoryBlob({7, 0, {{1, "file"}}});
  badFile[testsupport::k_nBlobDataOffset] ^= 1;
  ASSERT_TRUE(testsupport::WriteFile(CategoryPath(7), badFile));
  m_Log.Clear();
  EXPECT_EQ(LDB_n::Initialise(false, ""), 2);
  EXPECT_EQ(resources.m_OutOfDate, (std::vector<uint32_t>{70}));
  EXPECT_FALSE(std::filesystem::exists(CategoryPath(7)));
  EXPECT_TRUE(m_Log.Contains("Textdata is corrupted.\n"));
  EXPECT_TRUE(m_Log.Contains("Loading category 7 failed with errorcode: 2.\n"));

  // Neither a resource nor a file: 40; with "tdbc_override" and no resource either: 30.
  LDB_n::Shutdown();
  // The corrupted file was deleted by the previous step, so emptying the fake database leaves no
  // source at all.
  resources.m_Blobs.clear();
  EXPECT_EQ(LDB_n::Initialise(false, ""), 40);
  LDB_n::Shutdown();
  DistributedValue_c::AddVariable("tdbc_override", Variant(true), false);
  EXPECT_EQ(LDB_n::Initialise(false, ""), 30);
  // No category could be read: the next lookup tries again.
  resources.m_Fetched.clear();
  EXPECT_EQ(LDB_n::GetText(7, 1), "");
  // One fetch shows that the failed start is not remembered as final: the lookup itself asked
  // again.
  EXPECT_EQ(resources.m_Fetched.size(), 1u);
}

}  // namespace
