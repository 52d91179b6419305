#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LDBTestSetup.h"

using namespace ldbtest;

namespace {

class LDBThreadTest : public TextFolderTest {};

// The patch thread asks for texts while the main thread formats, switches the
// language and reads raw texts; every answer is a whole text of one language.
TEST_F(LDBThreadTest, LookupsFromASecondThreadWhileTheMainThreadFormats) {
  for (const char* code : {"en", "de"}) {
    testsupport::LanguageSpec_s spec;
    spec.code = code;
    spec.categories = {{14000, 1}};
    WriteLanguage(spec);
    const std::string suffix = code;
    ASSERT_TRUE(testsupport::WriteFile(
        CategoryPath(14000, code),
        testsupport::BuildCategoryBlob({14000, 0, {{1, "status " + suffix}, {2, "%d of %d " + suffix}}})));
  }
  ASSERT_EQ(LDB_n::Initialise(false, ""), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread patchThread([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      const String text = LDB_n::GetTextOrDefault(14000, 1, "default");
      if (text != "status en" && text != "status de") ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) {
    {
      LDB_n::ScopedLock lock;
      LDBformat* format = LDB_n::GetFormat(14000, 2);
      const String out = format->BindInt(i).BindInt(300).GetString();
      if (out.GetStdString().find(" of 300 ") == std::string::npos) ++bad;
    }
    LDB_n::SetTextLanguage(i % 2 ? "en" : "de");
    if (LDB_n::GetRawText(14000, 1).IsEmpty()) ++bad;
  }
  stop = true;
  patchThread.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
