/*
 * Provides the base fixtures that write language and category files and reset the process-wide
 * database around each test. A derived SetUp calls the base version first, writes its files and
 * then initialises the database, because the base version clears the search paths and adds the
 * temporary folder. Category data can also come from an in-memory resource object, which a test
 * attaches itself. A second fixture builds on the first with a ready set of common, numbered,
 * weekday and month texts.
 */
#pragma once
// A text folder in a temporary directory, reached through the file search path,
// and a fresh text database over it for each test.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreUtils/DistributedValue.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TextFixtures.h"
#include "TextDatabase/ldbface.h"

namespace ldbtest {

// Resource blobs by instance; records what the loader asked.
class FakeResources_c : public LDBResourceAccess_c {
 public:
  bool FetchResourceData(const ResourceID_t& id, IOBuffer& buffer, uint32_t flags) override {
    // Noted before the lookup, so refused requests are recorded as well.
    m_Fetched.push_back(id.GetInstance());
    m_LastFlags = flags;
    auto it = m_Blobs.find(id.GetInstance());
    // Blobs are keyed by instance alone, so the type has to be checked separately.
    if (id.GetType() != k_nTextCategoryResourceType || it == m_Blobs.end()) return false;
    buffer.Reset(false);
    buffer.Write(it->second.data(), static_cast<uint32_t>(it->second.size()));
    // Rewinds after the write so that the caller reads from the first byte.
    buffer.Seek(0, 0);
    return true;
  }
  void WriteIndexEntry(const ResourceID_t& id) override { m_OutOfDate.push_back(id.GetInstance()); }
  bool HasLocalSource() override { return true; }

  std::map<uint32_t, std::string> m_Blobs;
  std::vector<uint32_t> m_Fetched;
  std::vector<uint32_t> m_OutOfDate;
  uint32_t m_LastFlags = 0;
};

class TextFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset clears the search paths, so it has to come before the folder is added.
    ResetDatabase();
    IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
  }
  // GoogleTest calls this while the fixture's members still exist, so services held by a derived
  // fixture are detached before they are destroyed.
  void TearDown() override { ResetDatabase(); }
  // The database, its services, its settings and the search paths as a fresh process has them.
  static void ResetDatabase() {
    // The resource access and text server are still attached during the shutdown, so their objects
    // must be alive at this point.
    LDB_n::Shutdown();
    LDB_n::SetResourceAccess(nullptr);
    LDB_n::SetTextServer(nullptr);
    LDB_n::ClearTextServerDown();
    DistributedValue_c::DeleteVariable("Language");
    DistributedValue_c::DeleteVariable("tdbc_override");
    IOFile::ClearSearchPaths();
  }

  std::string LanguagePath(const std::string& code) const { return m_Dir.File("text/" + code + ".tdbl"); }
  std::string CategoryPath(uint32_t category, const std::string& code = "en") const {
    char name[32];
    // The number is padded to eight digits: category 7 in "en" becomes text/en/00000007.tdbc. The
    // largest 32-bit value has ten digits and still fits the buffer.
    snprintf(name, sizeof name, "%08u.tdbc", category);
    return m_Dir.File("text/" + code + "/" + name);
  }
  void WriteLanguage(const testsupport::LanguageSpec_s& spec) {
    // A fatal assertion leaves only this helper; the calling SetUp carries on after a failed
    // write.
    ASSERT_TRUE(testsupport::WriteFile(LanguagePath(spec.code), testsupport::BuildLanguageRecord(spec)));
  }
  // A non-zero fileCategory stores the blob under another category's file name, so that name and
  // content disagree. Zero means the blob's own category.
  void WriteCategory(const testsupport::CategoryBlobSpec_s& spec, uint32_t fileCategory = 0) {
    ASSERT_TRUE(testsupport::WriteFile(CategoryPath(fileCategory ? fileCategory : spec.category),
                                       testsupport::BuildCategoryBlob(spec)));
  }

  testsupport::TempDir_c m_Dir;
};

}  // namespace ldbtest

namespace ldbtest {

// Common texts by token (category 100), numbered texts in category 7, weekday names
// (150) and month names (151), in one language "en".
class CommonTextsTest : public TextFolderTest {
 protected:
  void SetUp() override {
    TextFolderTest::SetUp();
    testsupport::LanguageSpec_s en;
    en.categories = {{100, 1}, {7, 2}, {150, 3}, {151, 4}};
    WriteLanguage(en);
    std::vector<testsupport::TextFixtureEntry_s> common;
    // Token texts are stored under the hash of their token, the id a lookup by token arrives at.
    for (const auto& [token, text] : CommonTokens()) common.emplace_back(LDB_n::HashToken(token), text);
    common.emplace_back(1, "common one");
    WriteCategory({100, 0, common});
    WriteCategory({7, 0, m_Numbered});
    std::vector<testsupport::TextFixtureEntry_s> days, months;
    const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Ids count from 0 with Sunday and January first, the same numbering as tm_wday and tm_mon.
    for (uint32_t i = 0; i < 7; ++i) days.emplace_back(i, dayNames[i]);
    for (uint32_t i = 0; i < 12; ++i) months.emplace_back(i, monthNames[i]);
    WriteCategory({150, 0, days});
    WriteCategory({151, 0, months});
    ASSERT_EQ(LDB_n::Initialise(false, ""), 0);
  }

  static std::vector<std::pair<const char*, const char*>> CommonTokens() {
    return {{"TimeFormatDays", "%u days"},
            {"TimeFormatHours", "#1%u-#2%u hours"},
            {"TimeFormatMinutes", "%u minutes"},
            {"TimeFormatSeconds", "%u seconds"},
            {"TimeFormatDaysShort", "%ud"},
            {"TimeFormatHoursShort", "%uh"},
            {"TimeFormatMinutesShort", "%um"},
            {"TimeFormatSecondsShort", "%us"},
            {"DatetimeFormat", "%s %d %s %d %02d:%02d:%02d"},
            {"DateFormat", "%d %s %d"},
            {"CustomDatetimeFormat", "%d %s %d %02d:%02d"}};
  }

  // Set by a test's constructor before SetUp writes category 7.
  std::vector<testsupport::TextFixtureEntry_s> m_Numbered = {
      {1, "%d of %s"}, {2, "(%s %d)"}, {3, "(%s)"}, {4, "{b Hello} there {item}"}, {5, "%d apples"}};
};

}  // namespace ldbtest
