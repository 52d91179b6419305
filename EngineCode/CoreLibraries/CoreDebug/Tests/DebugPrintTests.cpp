#include <gtest/gtest.h>

#include <cstdarg>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/LogFormat.h"
#include "CoreDebug/UrlMask.h"
#include "Platform/Kernel/DiagnosticLog.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// Removes the print backend (the log system's print state) for one test, as
// before static initialisation built it.
struct NoPrintBackend_s {
  NoPrintBackend_s() : m_pPrevious(dbSetPrintBackend(nullptr)) {}
  ~NoPrintBackend_s() { dbSetPrintBackend(m_pPrevious); }
  dbPrintBackend_c* m_pPrevious;
};

// Only the user information of a URL goes; what follows the host's end stays.
TEST(UrlMask, UserInformationOfEveryUrl) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"http://joe:hunter2@host/a", "http://********@host/a"},
      {"https://joe@host:8080/", "https://********@host:8080/"},
      {"a http://u:p@h/x and ftp://v:q@k b", "a http://********@h/x and ftp://********@k b"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host?who=a@b", "http://host?who=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"http://@host/", "http://@host/"},
      {"<url>http://u:p@h</url> \"http://h\" mail@example.org",
       "<url>http://********@h</url> \"http://h\" mail@example.org"},
      {"http://u:p", "http://u:p"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlUserInfo(c.text), c.masked) << c.text;
    EXPECT_EQ(HasUrlUserInfo(c.text), std::string(c.text) != c.masked) << c.text;
  }
}

// Whoever logs a URL, its password does not reach a log line.
TEST(DebugPrint, LogLinesShowNoUrlPassword) {
  testsupport::RecordingPrintBackend_c recorder;
  dbPrint(DB_ERROR, "HTTPManager", "%s - retry # %u", "http://joe:hunter2@127.0.0.1:1/x", 3u);
  vkKernel_n::LogLine(vkKernel_n::e_LogError, "Net", "no route to %s\n", "https://joe:hunter2@h/");
  const std::vector<testsupport::LogCall_s> calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "http://********@127.0.0.1:1/x - retry # 3");
  EXPECT_EQ(calls[1].text, "no route to https://********@h/\n");
}

// The platform layer sits below the log system, which takes its lines in at the matching level.
TEST(DebugPrint, PlatformLinesReachTheBackendAtTheirLevel) {
  testsupport::RecordingPrintBackend_c recorder;
  vkKernel_n::LogLine(vkKernel_n::e_LogError, "Registry", "%s cannot be read\n", "a.xml");
  vkKernel_n::LogLine(vkKernel_n::e_LogWarning, "MoviePlayer", "no clip %d\n", 3);
  vkKernel_n::LogLine(vkKernel_n::e_LogInfo, "Registry", "removed\n");
  const std::vector<testsupport::LogCall_s> calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].level, DB_ERROR);
  EXPECT_EQ(calls[0].type, "Registry");
  EXPECT_EQ(calls[0].text, "a.xml cannot be read\n");
  EXPECT_EQ(calls[1].level, DB_WARNING);
  EXPECT_EQ(calls[1].text, "no clip 3\n");
  EXPECT_EQ(calls[2].level, DB_INFO1);
}

TEST(DebugPrint, NegativeLevelPrintsNothingEvenToStderr) {
  NoPrintBackend_s none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dbPrint(-1, "Main", "hidden %d", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DebugPrint, WithoutBackendTextGoesToStderrAsItIs) {
  NoPrintBackend_s none;
  testing::internal::CaptureStderr();
  dbPrint(DB_ERROR, "Main", "value %d", 42);
  dbPrintError("Main", "not printed without a print state\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 42");
}

TEST(DebugPrint, ShouldPrintRules) {
  {
    NoPrintBackend_s none;
    EXPECT_FALSE(dbShouldPrint(-1, "Main"));
    EXPECT_TRUE(dbShouldPrint(DB_INFO0, "Main"));
  }
  testsupport::RecordingPrintBackend_c rec;
  rec.m_nMinLevel = DB_WARNING;
  EXPECT_FALSE(dbShouldPrint(-1, "Main"));
  EXPECT_FALSE(dbShouldPrint(DB_INFO2, "Main"));
  EXPECT_TRUE(dbShouldPrint(DB_WARNING, "Main"));
}

TEST(DebugPrint, EachLevelReachesTheBackendWithItsCategory) {
  testsupport::RecordingPrintBackend_c rec;
  for (int level = DB_INFO0; level <= DB_IMPORTANT + 1; ++level) dbPrint(level, "Patcher", "line %d\n", level);
  dbPrintError("ConfigTree", "bad key %s\n", "x");
  dbPrint(DB_INFO0, nullptr, "untyped\n");
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 10u);
  for (int level = DB_INFO0; level <= DB_IMPORTANT + 1; ++level) {
    EXPECT_EQ(calls[level].level, level);
    EXPECT_EQ(calls[level].type, "Patcher");
    EXPECT_EQ(calls[level].text, "line " + std::to_string(level) + "\n");
  }
  EXPECT_EQ(calls[8].level, DB_ERROR);
  EXPECT_EQ(calls[8].type, "ConfigTree");
  EXPECT_EQ(calls[8].text, "bad key x\n");
  EXPECT_EQ(calls[9].type, "");
}

// Without the format checks of dbPrint: a "%n" shows whether the text was formatted.
int32_t PrintUnchecked(int32_t level, const char* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t n = dbPrintV(level, type, format, args);
  va_end(args);
  return n;
}

TEST(DebugPrint, AFilteredCallFormatsNothing) {
  testsupport::RecordingPrintBackend_c rec;
  rec.m_nMinLevel = DB_WARNING;
  int written = -1;
  EXPECT_EQ(PrintUnchecked(DB_INFO2, "Main", "ab%n", &written), 0);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(PrintUnchecked(DB_WARNING, "Main", "ab%n", &written), 2);
  EXPECT_EQ(written, 2);
  ASSERT_EQ(rec.Calls().size(), 1u);
  EXPECT_EQ(rec.Calls()[0].text, "ab");
}

TEST(DebugPrint, LongLinesAreNotCut) {
  testsupport::RecordingPrintBackend_c rec;
  std::string big(5000, 'x');
  dbPrint(DB_INFO0, "Main", "%s", big.c_str());
  ASSERT_EQ(rec.Calls().size(), 1u);
  EXPECT_EQ(rec.Calls()[0].text.size(), 5000u);
}

TEST(FormatStdString, CutsAt1024Bytes) {
  EXPECT_EQ(FormatStdString("%d-%s", 7, "x"), "7-x");
  std::string big(3000, 'y');
  EXPECT_EQ(FormatStdString("%s", big.c_str()), std::string(1023, 'y'));
}

}  // namespace

TEST(LogFormat, DirectivesFillAndTheTextIsNeverAFormat) {
  testsupport::RecordingPrintBackend_c log;
  LogFormat3(DB_ERROR, "ResourceManager", "%6d|%08x|%s", 42, 0xBEEFu, "50%s");
  LogFormat2(DB_INFO2, "ResourceManager", "%8.2f MB in %s", 1.5, std::string("RDB\\"));
  LogFormat0(DB_WARNING, "ResourceManager", "no arguments 100%%");
  LogFormat1(DB_WARNING, "ResourceManager", "%d %d", 1);  // too few arguments: no throw
  log.m_nMinLevel = DB_ERROR;
  LogFormat1(DB_INFO0, "ResourceManager", "%d", 7);  // filtered: not built, not printed
  std::vector<testsupport::LogCall_s> calls = log.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].text, "    42|0000beef|50%s");
  EXPECT_EQ(calls[0].level, DB_ERROR);
  EXPECT_EQ(calls[0].type, "ResourceManager");
  EXPECT_EQ(calls[1].text, "    1.50 MB in RDB\\");
  EXPECT_EQ(calls[2].text, "no arguments 100%");
  EXPECT_EQ(calls[3].text.substr(0, 2), "1 ");
}
