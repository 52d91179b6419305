#include <gtest/gtest.h>

#include "CoreDebug/Assert.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

int FailAt(bool ok) {
  int line = __LINE__ + 1;
  vkAssert(ok);
  return line;
}

TEST(Assert, ReportsExpressionFileAndLineOncePerSite) {
  testsupport::AssertRecorder_c rec;
  int line = FailAt(false);
  FailAt(false);
  FailAt(true);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, "ok");
  EXPECT_NE(calls[0].file.find("AssertTests.cpp"), std::string::npos);
  EXPECT_EQ(calls[0].line, line);
  EXPECT_EQ(calls[0].flags, e_AssertReturnOnDebug);
}

TEST(Assert, SecondFailureAtSameSiteReturnsContinueAtOnce) {
  testsupport::AssertRecorder_c rec;
  testsupport::AssertRecorder_c::s_nResult = 2;
  EXPECT_EQ(AssertFailed("x", "file", 10, 0x10), 2);
  EXPECT_EQ(AssertFailed("x", "file", 10, 0x10), 1);
  EXPECT_EQ(AssertFailed("x", "file", 11, 0x10), 2);
  EXPECT_EQ(AssertFailed("x", "other", 10, 0x10), 2);
  EXPECT_EQ(rec.Count(), 3u);
}

TEST(Assert, AssertMessageUsesItsFixedSite) {
  testsupport::AssertRecorder_c rec;
  vkAssertMessage("heap corrupt");
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, "CoreDebug\\vkAssert");
  EXPECT_EQ(calls[0].line, 36);
  EXPECT_EQ(calls[0].message, "heap corrupt");
}

TEST(Assert, WideFormConvertsToUtf8) {
  testsupport::AssertRecorder_c rec;
  AssertFailedWide(u"caf\u00e9 \U0001F600", u"W\u00fcrzburg.cpp", 5, 0x1);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(calls[0].file, "W\xC3\xBCrzburg.cpp");
  EXPECT_EQ(calls[0].flags, 0x1u);
}

TEST(AssertDeathTest, DefaultHandlerEndsFatalAssertionWithFailure) {
  EXPECT_EXIT(
      {
        AssertResetSites();
        AssertFailed("fatal", "f.cpp", 1, e_AssertFatal);
      },
      testing::ExitedWithCode(EXIT_FAILURE), "Assertion failed: fatal");
}

TEST(Assert, DefaultHandlerContinuesAndLogs) {
  AssertResetSites();
  testing::internal::CaptureStderr();
  EXPECT_EQ(AssertFailed("soft", "g.cpp", 2, 0x10), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed: soft (g.cpp 2)"), std::string::npos);
  AssertResetSites();
}

}  // namespace
