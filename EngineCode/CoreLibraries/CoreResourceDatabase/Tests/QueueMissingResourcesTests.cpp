// Queueing of missing resources: what is patched, downloaded whole, excluded
// or left alone, the packs, the summary lines and the big-patch report, seen
// through a recording download queue.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "LocalSourceFixture.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/RecordingPrintBackend.h"

using localtest::Entry;
using localtest::Entry_s;
using testsupport::HashEntry_s;
using testsupport::HashIndexFixture_s;
using testsupport::Md5Bytes;

namespace {

struct Task_s {
  std::string m_Url;
  uint32_t m_nFlags;
  void* m_pUserData;
  HTTPTaskNotifier_t m_pNotifier;
  uint32_t m_nSize;
};
struct Request_s {
  uint32_t m_nType, m_nInstance;
  RDBLocation* m_pLocation;
  uint32_t m_nFlags, m_nSize;
};

class RecordingQueue_c : public RDBDownloadQueue_c {
 public:
  ~RecordingQueue_c() override {
    // Accepted patch tasks own their record until a notifier that never runs here.
    for (const Task_s& t : m_Tasks)
      if (t.m_pNotifier == &OnResourcePatchDownloaded) delete static_cast<ResourcePatchTaskData_t*>(t.m_pUserData);
  }
  bool AddTask(const String& url, uint32_t flags, void* userData, HTTPTaskNotifier_t notifier,
               uint32_t expectedSize) override {
    if (!m_bAccept) return false;
    m_Tasks.push_back({url.GetCString(), flags, userData, notifier, expectedSize});
    return true;
  }
  void ShufflePendingTasks() override { ++m_nShuffles; }
  bool RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t flags, uint32_t size) override {
    m_Requests.push_back({id.m_nType, id.m_nInstance, &location, flags, size});
    return true;
  }
  bool IsAlternateType(uint32_t type) override { return m_AlternateTypes.count(type) != 0; }

  std::vector<std::string> Requested() const {
    std::vector<std::string> out;
    for (const Request_s& r : m_Requests)
      out.push_back(std::to_string(r.m_nType) + ":" + std::to_string(r.m_nInstance));
    return out;
  }

  bool m_bAccept = true;
  std::set<uint32_t> m_AlternateTypes;
  std::vector<Task_s> m_Tasks;
  std::vector<Request_s> m_Requests;
  int m_nShuffles = 0;
};

constexpr uint16_t Language(char a, char b) { return uint16_t(uint8_t(a) | (uint8_t(b) << 8)); }
constexpr uint32_t k_nAlt = ResourceID_t::k_nAlternateTypeBit;

HashEntry_s Published(const Entry_s& e, uint32_t size, uint16_t language = 0) {
  HashEntry_s h;
  h.m_nType = e.m_Entry.m_nType;
  h.m_nInstance = e.m_Entry.m_nInstance;
  h.m_nSize = size;
  h.m_Hash = e.m_Entry.m_Hash;
  h.m_nLanguage = language;
  return h;
}

class QueueMissingResourcesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_Source) m_Source->SetDownloadQueue(nullptr);
    m_Source.reset();
    RDBIndexFile_c::ResetSaveThrottle();
  }
  std::string Folder() const { return m_Dir.Str() + "/db/"; }

  // The source over `entries` and the hash index over `published` (with
  // `diffs` as its patch index), the recorder in place.
  void Open(const std::vector<Entry_s>& entries, const HashIndexFixture_s& published,
            const std::vector<testsupport::DiffIndexRecord_s>& diffs = {},
            const std::vector<testsupport::LeIdxBundle_s>& bundles = {}) {
    m_Source.reset();
    localtest::WriteFolder(Folder(), entries, bundles);
    m_Source = localtest::OpenFolder(Folder());
    m_Source->SetDownloadQueue(&m_Queue);
    m_Hashes = RDBHashIndex_c();
    IOBuffer bytes;
    const std::string image = published.Bytes();
    bytes.Write(image.data(), uint32_t(image.size()));
    bytes.Seek(0, 0);
    ASSERT_TRUE(m_Hashes.Read(bytes));
    if (!diffs.empty()) {
      IOBuffer diffBytes;
      const std::string diffImage = testsupport::DiffIndexBytes(diffs);
      diffBytes.Write(diffImage.data(), uint32_t(diffImage.size()));
      diffBytes.Seek(0, 0);
      ASSERT_TRUE(m_Hashes.ReadDiffIndex(diffBytes, "diff"));
    }
  }
  bool Queue(const char* language = nullptr, const std::set<String>& bundles = {}) {
    return m_Source->QueueMissingResources(m_Hashes, language, bundles);
  }
  RDBLocation* LocationOf(uint32_t type, uint32_t instance) {
    return m_Source->FindLocation(ResourceID_t(type, instance), nullptr, false);
  }

  testsupport::TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
  RecordingQueue_c m_Queue;
  std::unique_ptr<LocalRDBSource_c> m_Source;
  RDBHashIndex_c m_Hashes;
};

// Current entries are left alone; an out-of-date copy with a published patch
// is patched whatever its whole-download bit says; without a patch only
// entries marked for it (0x01) are downloaded whole, as changed when a copy is
// stored and as new when none is. Duplicates are never queued.
TEST_F(QueueMissingResourcesTest, DecisionTable) {
  const uint8_t whole = RDBLOCATIONFLAG_Unnamed01;
  const uint8_t stale = RDBLOCATIONFLAG_OutOfDate;
  const std::vector<Entry_s> entries = {
      Entry(5, 1, "current", 0, "current"),
      Entry(5, 2, "new2", stale, "old2"),          // patch offered, no 0x01
      Entry(5, 3, "new3", stale | whole, "old3"),  // no patch, 0x01: changed
      Entry(5, 4, "new4", stale, "old4"),          // no patch, no 0x01: nothing
      Entry(5, 5, "new5", whole),                  // missing, 0x01: new
      Entry(5, 6, "new6", 0),                      // missing, no 0x01: nothing
      Entry(5, 7, "new7", stale | whole, "old7"),  // duplicate: nothing
      Entry(5, 8, "new8", stale | whole, "old8"),  // patch offered and 0x01: patched only
  };
  HashIndexFixture_s published;
  const uint32_t sizes[] = {100, 200, 3u << 20, 400, 1u << 20, 600, 700, 800};
  for (size_t i = 0; i < entries.size(); ++i) published.m_Entries.push_back(Published(entries[i], sizes[i]));
  testsupport::DiffIndexRecord_s patch2{Md5Bytes("old2"), Md5Bytes("new2"), 0x80000};  // 0.5 MiB
  testsupport::DiffIndexRecord_s patch8{Md5Bytes("old8"), Md5Bytes("new8"), 0x40000};
  Open(entries, published, {patch2, patch8});
  LocationOf(5, 7)->m_nFlags |= RDBLOCATIONFLAG_Duplicate;

  ASSERT_TRUE(Queue());
  ASSERT_EQ(m_Queue.m_Tasks.size(), 2u);
  const std::string to = HashToHexString(localtest::Digest("new2")).GetCString();
  const std::string from = HashToHexString(localtest::Digest("old2")).GetCString();
  const Task_s& t = m_Queue.m_Tasks[0];
  EXPECT_EQ(t.m_Url, "rdb/resdiff/" + to.substr(0, 2) + "/" + to.substr(2, 1) + "/" + to.substr(3) + "-" + from);
  EXPECT_EQ(t.m_nFlags, 0xA2u);
  EXPECT_EQ(t.m_nSize, 0x80000u);
  EXPECT_EQ(t.m_pNotifier, &OnResourcePatchDownloaded);
  const auto* data = static_cast<ResourcePatchTaskData_t*>(t.m_pUserData);
  EXPECT_EQ(data->m_pSource, m_Source.get());
  EXPECT_EQ(data->m_ResourceID, ResourceID_t(5, 2));
  EXPECT_TRUE(data->m_ResourceID.IsKeyNull());
  EXPECT_EQ(data->m_nSize, 200u);  // the new version's, for a whole download instead
  EXPECT_EQ(static_cast<ResourcePatchTaskData_t*>(m_Queue.m_Tasks[1].m_pUserData)->m_ResourceID, ResourceID_t(5, 8));

  EXPECT_EQ(m_Queue.Requested(), (std::vector<std::string>{"5:3", "5:5"}));
  EXPECT_EQ(m_Queue.m_Requests[0].m_pLocation, LocationOf(5, 3));
  EXPECT_EQ(m_Queue.m_Requests[0].m_nSize, 3u << 20);
  EXPECT_EQ(m_Queue.m_Requests[0].m_nFlags, 0u);
  EXPECT_EQ(m_Queue.m_Requests[1].m_nSize, 1u << 20);
  EXPECT_EQ(m_Queue.m_nShuffles, 1);

  EXPECT_TRUE(m_Log.Contains("Enabled bundles: "));
  EXPECT_FALSE(m_Log.Contains("Selected language"));
  EXPECT_TRUE(m_Log.Contains("Downloading new:          1     1.00 MB"));
  EXPECT_TRUE(m_Log.Contains("Downloading changed:      1     3.00 MB"));
  EXPECT_TRUE(m_Log.Contains("Downloading patches:      2     0.75 MB"));
  EXPECT_TRUE(m_Log.Contains("Included localized:       0     0.00 MB"));
  EXPECT_TRUE(m_Log.Contains("Excluded quality:         0     0.00 MB"));
  EXPECT_EQ(m_Asserts.Count(), 0u);
}

// Language, bundle and quality exclusions over one set of missing entries.
TEST_F(QueueMissingResourcesTest, LanguageBundleAndQualityExclusions) {
  const uint8_t whole = RDBLOCATIONFLAG_Unnamed01;
  const std::vector<Entry_s> entries = {
      Entry(10, 1, "de", whole),
      Entry(10, 2, "fr", whole),
      Entry(10, 3, "all", whole),
      Entry(11, 1, "in A", whole),
      Entry(11, 2, "in B", whole),
      Entry(11, 3, "in none", whole),
      Entry(12, 1, "base with alt", whole),
      Entry(12, 2, "base alone", whole),
      Entry(12 | k_nAlt, 1, "alt of 12", whole),
      Entry(13 | k_nAlt, 1, "alt of 13", whole),
  };
  HashIndexFixture_s published;
  for (const Entry_s& e : entries) {
    const uint32_t key = e.m_Entry.m_nType * 10 + e.m_Entry.m_nInstance;
    published.m_Entries.push_back(Published(e, 1024,
                                            key == 101   ? Language('d', 'e')
                                            : key == 102 ? Language('f', 'r')
                                                         : 0));
  }
  std::vector<testsupport::LeIdxBundle_s> bundles(2);
  bundles[0].m_sName = "A";
  bundles[0].m_Members = {{11, 1}};
  bundles[1].m_sName = "B";
  bundles[1].m_Members = {{11, 2}};

  const struct {
    const char* m_pName;
    const char* m_pLanguage;
    std::set<String> m_Bundles;
    std::set<uint32_t> m_Alternates;
    std::vector<std::string> m_Requested;
    const char* m_pEnabledLine;
    std::vector<const char*> m_Lines;
  } cases[] = {
      {"de, bundle A, 12 has variants",
       "de",
       {String("A")},
       {12},
       {"10:1", "10:3", "11:1", "11:3", "12:2", "2097164:1"},
       "Enabled bundles: A",
       {"Selected language: de", "Included localized:       1     0.00 MB", "Excluded localized:       1",
        "Excluded bundles:         1", "Excluded quality:         2"}},
      {"no language, no bundle, no variants",
       nullptr,
       {},
       {},
       {"10:1", "10:2", "10:3", "11:1", "11:2", "11:3", "12:1", "12:2"},
       "Enabled bundles: ",
       {"Included localized:       2", "Excluded localized:       0", "Excluded bundles:         0",
        "Excluded quality:         2"}},
      {"three letters are no language, both bundles, 13 has variants",
       "deu",
       {String("B"), String("A")},
       {13},
       {"10:1", "10:2", "10:3", "11:1", "11:2", "11:3", "12:1", "12:2", "2097165:1"},
       "Enabled bundles: A, B",
       {"Included localized:       2", "Excluded bundles:         0", "Excluded quality:         1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    m_Queue.m_Requests.clear();
    m_Queue.m_AlternateTypes = c.m_Alternates;
    Open(entries, published, {}, bundles);
    m_Log.Clear();
    ASSERT_TRUE(Queue(c.m_pLanguage, c.m_Bundles));
    EXPECT_EQ(m_Queue.Requested(), c.m_Requested);
    EXPECT_TRUE(m_Log.Contains(std::string(c.m_pEnabledLine) + "\n") || m_Log.Contains(c.m_pEnabledLine));
    for (const char* line : c.m_Lines) EXPECT_TRUE(m_Log.Contains(line)) << line;
    EXPECT_EQ(m_Log.Contains("Selected language"), c.m_pLanguage != nullptr && std::string(c.m_pLanguage) == "de");
  }
}

// Entries are paired with the published entry of their own key: an index entry
// the hash index lacks is reported and passed over, and never shifts the sizes
// and languages of the entries after it.
TEST_F(QueueMissingResourcesTest, EntriesArePairedByKeyNotPosition) {
  const uint8_t whole = RDBLOCATIONFLAG_Unnamed01;
  const std::vector<Entry_s> entries = {Entry(7, 1, "unpublished", whole), Entry(7, 2, "two", whole),
                                        Entry(7, 3, "three", whole)};
  HashIndexFixture_s published;
  published.m_Entries = {Published(entries[1], 2222, Language('f', 'r')), Published(entries[2], 3333)};
  Open(entries, published);
  ASSERT_TRUE(Queue("de"));
  ASSERT_EQ(m_Queue.Requested(), (std::vector<std::string>{"7:3"}));
  EXPECT_EQ(m_Queue.m_Requests[0].m_nSize, 3333u);
  EXPECT_TRUE(m_Asserts.Contains("pcHashEntry != NULL"));
  EXPECT_TRUE(m_Log.Contains("Excluded localized:       1"));
}

// A patch task the download manager refuses frees its record (checked by the
// leak checker of the sanitizer build) and leaves nothing queued.
TEST_F(QueueMissingResourcesTest, RefusedPatchTaskFreesItsRecord) {
  const std::vector<Entry_s> entries = {Entry(5, 1, "new", RDBLOCATIONFLAG_OutOfDate, "old")};
  HashIndexFixture_s published;
  published.m_Entries = {Published(entries[0], 10)};
  Open(entries, published, {{Md5Bytes("old"), Md5Bytes("new"), 5}});
  m_Queue.m_bAccept = false;
  ASSERT_TRUE(Queue());
  EXPECT_TRUE(m_Queue.m_Tasks.empty());
  EXPECT_TRUE(m_Log.Contains("Downloading patches:      1     0.00 MB"));
}

// The report comes at 2 GiB of downloads summed over new, changed and patched
// resources, not one byte before; the run goes on either way.
TEST_F(QueueMissingResourcesTest, BigPatchReportAtTwoGiB) {
  for (const uint32_t patchSize : {0u, 1u}) {
    SCOPED_TRACE(patchSize);
    std::vector<Entry_s> entries = {Entry(5, 1, "big", RDBLOCATIONFLAG_Unnamed01)};
    if (patchSize) entries.push_back(Entry(5, 2, "new", RDBLOCATIONFLAG_OutOfDate, "old"));
    HashIndexFixture_s published;
    published.m_Entries = {Published(entries[0], 0x7FFFFFFF)};
    if (patchSize) published.m_Entries.push_back(Published(entries[1], 10));
    Open(entries, published, {{Md5Bytes("old"), Md5Bytes("new"), patchSize}});
    m_Asserts.Clear();
    ASSERT_TRUE(Queue());
    EXPECT_EQ(m_Queue.m_nShuffles, patchSize ? 2 : 1);
    if (patchSize == 0) {
      EXPECT_EQ(m_Asserts.Count(), 0u);
      continue;
    }
    ASSERT_EQ(m_Asserts.Count(), 1u);
    const testsupport::AssertCall_s call = m_Asserts.Calls()[0];
    EXPECT_EQ(call.message,
              "nNewDownloadSize+nChangedDownloadSize+nPatchDownloadSize < uint64(2)*1024*1024*1024\n"
              "Big patch: 2 files, 2048.00 MB\n");
    EXPECT_EQ(call.flags & e_AssertSilent, unsigned(e_AssertSilent));
  }
}

// A pack is queued once, on its first member that is missing or out of date;
// current and duplicate members do not trigger it, and a member the index
// lacks is reported. The pending downloads are shuffled once, after the packs.
TEST_F(QueueMissingResourcesTest, PacksAreQueuedOnceOnTheirFirstMissingMember) {
  const std::vector<Entry_s> entries = {
      Entry(20, 1, "current", 0, "current"), Entry(20, 2, "missing", RDBLOCATIONFLAG_Unnamed01),
      Entry(20, 3, "stale", RDBLOCATIONFLAG_OutOfDate, "old"), Entry(20, 4, "duplicate", 0)};
  HashIndexFixture_s published;
  for (const Entry_s& e : entries) published.m_Entries.push_back(Published(e, 10));
  testsupport::HashPack_s first, second, third;
  first.m_nType = second.m_nType = third.m_nType = 20;
  first.m_nSize = 4321;
  first.m_Hash = Md5Bytes("pack one");
  first.m_Instances = {1, 2, 3};
  second.m_Hash = Md5Bytes("pack two");
  second.m_Instances = {9, 1};
  third.m_Hash = Md5Bytes("pack three");
  third.m_Instances = {4};
  published.m_Packs = {first, second, third};
  Open(entries, published);
  LocationOf(20, 4)->m_nFlags |= RDBLOCATIONFLAG_Duplicate;

  ASSERT_TRUE(Queue());
  ASSERT_EQ(m_Queue.m_Tasks.size(), 1u);
  const std::string hex = HashToHexString(localtest::Digest("pack one")).GetCString();
  const Task_s& t = m_Queue.m_Tasks[0];
  EXPECT_EQ(t.m_Url, "rdb/pack/" + hex.substr(0, 2) + "/" + hex.substr(2));
  EXPECT_EQ(t.m_nFlags, 0x22u);
  EXPECT_EQ(t.m_pUserData, m_Source.get());
  EXPECT_EQ(t.m_pNotifier, &OnResourcePackDownloaded);
  EXPECT_EQ(t.m_nSize, 4321u);
  EXPECT_TRUE(m_Log.Contains("Resource 20:2 (flags=01 rdbfile=255) triggered download of pack " + hex + "\n"));
  EXPECT_TRUE(m_Log.Contains("Downloading pack " + hex + " for type 20\n"));
  EXPECT_TRUE(m_Log.Contains("Index of resource 20:9 could not be located while checking pack\n"));
  // Members wanted one by one are requested as well; the pack arrives for them too.
  EXPECT_EQ(m_Queue.Requested(), (std::vector<std::string>{"20:2"}));
  EXPECT_EQ(m_Queue.m_nShuffles, 1);
}

// The sweep before the end covers exactly what the queueing fetches: entries
// with flag 0x01, patched entries and pack members; an entry without 0x01
// (left to loading on demand), a current one, a duplicate or one the
// selection leaves out is neither counted nor asked for.
TEST_F(QueueMissingResourcesTest, RequeueCoversExactlyWhatTheQueueingFetches) {
  const uint8_t whole = RDBLOCATIONFLAG_Unnamed01;
  const uint8_t stale = RDBLOCATIONFLAG_OutOfDate;
  const std::vector<Entry_s> entries = {
      Entry(5, 1, "current", whole, "current"),
      Entry(5, 2, "whole", whole),            // given up once: asked again
      Entry(5, 3, "on demand", 0),            // flags 0: never fetched whole
      Entry(5, 4, "patched", stale, "old4"),  // patch offered, no 0x01
      Entry(5, 5, "stale", stale, "old5"),    // no patch, no 0x01
      Entry(5, 6, "german", whole),           // another language
      Entry(5, 7, "duplicate", whole),
      Entry(6, 1, "packed", 0),  // a pack member, in no selected bundle
  };
  HashIndexFixture_s published;
  for (const Entry_s& e : entries)
    published.m_Entries.push_back(Published(e, 100, e.m_Entry.m_nInstance == 6 ? Language('d', 'e') : 0));
  testsupport::HashPack_s pack;
  pack.m_nType = 6;
  pack.m_Hash = Md5Bytes("pack");
  pack.m_Instances = {1};
  published.m_Packs = {pack};
  std::vector<testsupport::LeIdxBundle_s> bundles(2);
  bundles[0].m_sName = "Base";
  bundles[0].m_Members = {{5, 2}};
  bundles[1].m_sName = "Off";
  bundles[1].m_Members = {{6, 1}};
  Open(entries, published, {{Md5Bytes("old4"), Md5Bytes("patched"), 10}}, bundles);
  LocationOf(5, 7)->m_nFlags |= RDBLOCATIONFLAG_Duplicate;
  LocationOf(5, 2)->m_nFlags |= RDBLOCATIONFLAG_DownloadFailed;

  EXPECT_EQ(m_Source->RequeueMissingResources(m_Hashes, "en", {String("Base")}, false), 3u);
  EXPECT_TRUE(m_Queue.m_Requests.empty());
  EXPECT_TRUE(m_Log.Contains("Still missing:      3     0.00 MB"));
  EXPECT_EQ(m_Source->RequeueMissingResources(m_Hashes, "en", {String("Base")}, true), 3u);
  EXPECT_EQ(m_Queue.Requested(), (std::vector<std::string>{"5:2", "5:4", "6:1"}));
  for (const Request_s& r : m_Queue.m_Requests) EXPECT_EQ(r.m_nSize, 100u);
  EXPECT_FALSE(LocationOf(5, 2)->m_nFlags & RDBLOCATIONFLAG_DownloadFailed);
  EXPECT_TRUE(m_Queue.m_Tasks.empty());
}

}  // namespace
