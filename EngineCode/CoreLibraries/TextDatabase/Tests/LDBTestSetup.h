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
    m_Fetched.push_back(id.GetInstance());
    m_LastFlags = flags;
    auto it = m_Blobs.find(id.GetInstance());
    if (id.GetType() != k_nTextCategoryResourceType || it == m_Blobs.end()) return false;
    buffer.Reset(false);
    buffer.Write(it->second.data(), static_cast<uint32_t>(it->second.size()));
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
    LDB_n::Shutdown();
    LDB_n::SetResourceAccess(nullptr);
    LDB_n::SetTextServer(nullptr);
    LDB_n::ClearTextServerDown();
    DistributedValue_c::DeleteVariable("Language");
    DistributedValue_c::DeleteVariable("tdbc_override");
    IOFile::ClearSearchPaths();
    IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
  }
  void TearDown() override {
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
    snprintf(name, sizeof name, "%08u.tdbc", category);
    return m_Dir.File("text/" + code + "/" + name);
  }
  void WriteLanguage(const testsupport::LanguageSpec_s& spec) {
    ASSERT_TRUE(testsupport::WriteFile(LanguagePath(spec.code), testsupport::BuildLanguageRecord(spec)));
  }
  void WriteCategory(const testsupport::CategoryBlobSpec_s& spec, uint32_t fileCategory = 0) {
    ASSERT_TRUE(testsupport::WriteFile(CategoryPath(fileCategory ? fileCategory : spec.category),
                                       testsupport::BuildCategoryBlob(spec)));
  }

  testsupport::TempDir_c m_Dir;
};

}  // namespace ldbtest
