// The text database reading its category resources through the resource
// manager's sources.

#include <gtest/gtest.h>

#include "CoreResourceManager/ResourceManager.h"
#include "LDBTestSetup.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ResourceFixtures.h"
#include "TextDatabase/LDBResourceManagerAccess.h"

using namespace ldbtest;

namespace {

// Runs the database over the real resource access object, with a fake source registered in the
// resource manager.
class LDBResourceManagerAccessTest : public TextFolderTest {
 protected:
  void TearDown() override {
    // The base class shuts the database down and detaches m_Access first, so the manager is still
    // there while the database lets go of it.
    TextFolderTest::TearDown();
    ResourceManager_c::ShutdownInstance();
  }
  LDBResourceManagerAccess_c m_Access;
};

TEST_F(LDBResourceManagerAccessTest, CategoriesComeFromTheManagersSources) {
  testsupport::LanguageSpec_s en;
  // Category 7 is resource instance 70 and category 8 is instance 80; the source below gets only
  // 70.
  en.categories = {{7, 70}, {8, 80}};
  WriteLanguage(en);
  WriteCategory({8, 0, {{1, "file eight"}}});

  // Without a manager nothing is fetched.
  IOBuffer buffer;
  EXPECT_FALSE(m_Access.FetchResourceData(ResourceID_t(k_nTextCategoryResourceType, 70), buffer, 0));
  // Has to be harmless without a manager too.
  m_Access.WriteIndexEntry(ResourceID_t(k_nTextCategoryResourceType, 70));

  ASSERT_TRUE(ResourceManager_c::Initialise(0, nullptr, nullptr));
  // Handed to the manager below; the pointer is kept to read the fetch count at the end.
  auto* source = new testsupport::FakeRDBSource_c();
  source->Add(ResourceID_t(k_nTextCategoryResourceType, 70),
              testsupport::BuildCategoryResource({7, 0, {{1, "resource seven"}}}));
  ASSERT_TRUE(ResourceManager_c::GetInstance()->AddSource(source, false));
  EXPECT_EQ(m_Access.HasLocalSource(), g_bLocalRDBSourceCreated.load());

  testsupport::RecordingPrintBackend_c log;
  // Must come before Initialise, so that categories are looked for in the sources from the start.
  LDB_n::SetResourceAccess(&m_Access);
  EXPECT_EQ(LDB_n::Initialise(false, ""), 0);
  EXPECT_EQ(LDB_n::GetText(7, 1), "resource seven");
  // Category 8 is in no source: read from its file, without a missing-resource line.
  EXPECT_EQ(LDB_n::GetText(8, 1), "file eight");
  EXPECT_FALSE(log.Contains("does not exist in any available RDB sources"));
  // With texts read from both categories, the source has been asked twice in all.
  EXPECT_EQ(source->FetchCount(), 2u);
}

}  // namespace
