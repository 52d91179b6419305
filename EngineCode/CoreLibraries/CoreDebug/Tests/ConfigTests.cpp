#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "CoreDebug/dbConfig.h"
#include "LogTestFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {
using logtest::LogTest;

// The level of a listed type, or -999 when it is not listed.
int TypeLevel(const char* name) {
  dbPrintState_t& s = *dbGetPrintState();
  for (int i = 0; i < k_dbMaxTypes && s.m_TypeTable[i][0]; ++i)
    if (strncmp(s.m_TypeTable[i], name, k_dbMessageTypeLength) == 0) return s.m_TypeLevels[i];
  return -999;
}
int TypeCount() {
  int n = 0;
  while (n < k_dbMaxTypes && dbGetPrintState()->m_TypeTable[n][0]) ++n;
  return n;
}

class ConfigTest : public LogTest {
 protected:
  bool Parse(const std::string& text) {
    const std::string path = m_Dir.File("dbDebug.patcher");
    EXPECT_TRUE(testsupport::WriteFile(path, text));
    return dbParseConfigFile(path.c_str());
  }
  testsupport::TempDir_c m_Dir;
};

struct ConfigCase_s {
  const char* text;
  std::function<void(dbPrintState_t&)> check;
};

TEST_F(ConfigTest, LineTable) {
  const ConfigCase_s cases[] = {
      {"DebugLevel=0\n",
       [](dbPrintState_t& s) {
         EXPECT_EQ(s.m_nDebugLevel, 0);
         EXPECT_EQ(s.m_nTypeMode, e_dbTypeModeExclusive);
         EXPECT_EQ(TypeCount(), 0);
         EXPECT_TRUE(dbShouldPrint(DB_INFO0, "Anything"));
       }},
      {"DebugLevel=abc", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nDebugLevel, 3); }},
      {"DebugLevel=12345678", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nDebugLevel, 1234567); }},
      {"PrefixLevel=-1", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nPrefixLevel, 8); }},
      {"PrefixLevel=9", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nPrefixLevel, 8); }},
      {"PrefixLevel=3", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nPrefixLevel, 3); }},
      {"TypeMode=inclusive", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nTypeMode, 0); }},
      {"TypeMode=select", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nTypeMode, 2); }},
      {"TypeMode=select\nTypeMode=exclusive", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nTypeMode, 1); }},
      {"TypeMode=Inclusive",
       [](dbPrintState_t& s) {
         EXPECT_EQ(s.m_nTypeMode, 1);
         EXPECT_EQ(TypeLevel("TypeMode"), 0);
       }},
      {"ShowImportant=false", [](dbPrintState_t& s) { EXPECT_FALSE(s.m_bShowImportant); }},
      {"ShowImportant=true",
       [](dbPrintState_t& s) {
         EXPECT_TRUE(s.m_bShowImportant);
         EXPECT_EQ(TypeLevel("ShowImportant"), 0);
       }},
      {"UseCallback=false", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nUseCallback, 0); }},
      {"Log4cxxFormat=true", [](dbPrintState_t& s) { EXPECT_TRUE(s.m_bLog4cxxFormat); }},
      {"PrintFlush=false", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nPrintFlush, 0); }},
      {"PrintFlush=false\nPrintFlush=true", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nPrintFlush, 1); }},
      {"DateStamp=true", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nDateStamp, 1); }},
      {"PrefixColors=true", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nPrefixColors, 1); }},
      {"PrintType=true", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nPrintType, 1); }},
      {"Win32Debug=true", [](dbPrintState_t& s) { EXPECT_EQ(s.m_nWin32Debug, 1); }},
      {"Patcher 5\nNetwork=4\nDebugLevel=2\nConfigTree\n# Hidden 1\n",
       [](dbPrintState_t&) {
         EXPECT_EQ(TypeLevel("Patcher"), 5);
         EXPECT_EQ(TypeLevel("Network"), 4);
         EXPECT_EQ(TypeLevel("ConfigTree"), 2);
         EXPECT_EQ(TypeLevel("#"), -999);
         EXPECT_EQ(TypeCount(), 3);
       }},
      {"  # word",
       [](dbPrintState_t&) {
         EXPECT_EQ(TypeLevel("#"), 0);
         EXPECT_EQ(TypeCount(), 1);
       }},
      {"  \n\n   \r\n", [](dbPrintState_t&) { EXPECT_EQ(TypeCount(), 0); }},
      {"DebugLevel=1\r\nTypeMode=select\rPatcher 2",
       [](dbPrintState_t& s) {
         EXPECT_EQ(s.m_nDebugLevel, 1);
         EXPECT_EQ(s.m_nTypeMode, 2);
         EXPECT_EQ(TypeLevel("Patcher"), 2);
       }},
      {"Patcher 5 ", [](dbPrintState_t&) { EXPECT_EQ(TypeLevel("Patcher"), 5); }},
      {"Patcher", [](dbPrintState_t& s) { EXPECT_EQ(TypeLevel("Patcher"), s.m_nDebugLevel); }},
  };
  for (const ConfigCase_s& c : cases) {
    SCOPED_TRACE(c.text);
    dbResetConfig();
    dbSetDebugLevelText("5");
    EXPECT_TRUE(Parse(c.text));
    c.check(State());
    dbResetConfig();
    dbSetDateStamp(false);
    dbSetWin32Debug(false);
  }
}

TEST_F(ConfigTest, LoadResetsWhatTheFileDescribes) {
  dbSetPrintType(true);
  dbSetPrefixColors(1);
  dbSetLog4cxxFormat(true);
  dbSetUseCallback(false);
  dbSetTypeModeSelect();
  dbSetTypeLevel("Old", 1);
  dbSetDateStamp(true);
  dbSetPrefixLevel(4);
  ASSERT_TRUE(Parse("DebugLevel=2\n"));
  EXPECT_EQ(State().m_nPrintType, 0);
  EXPECT_EQ(State().m_nPrefixColors, 0);
  EXPECT_FALSE(State().m_bLog4cxxFormat);
  EXPECT_EQ(State().m_nUseCallback, 1);
  EXPECT_EQ(State().m_nTypeMode, 1);
  EXPECT_EQ(TypeCount(), 0);
  EXPECT_EQ(State().m_nDebugLevel, 2);
  EXPECT_EQ(State().m_nDateStamp, 1);  // kept
  EXPECT_EQ(State().m_nPrefixLevel, 4);
  // A missing file: false, after the same resets.
  dbSetPrintType(true);
  EXPECT_FALSE(dbParseConfigFile(m_Dir.File("nothing").c_str()));
  EXPECT_EQ(State().m_nPrintType, 0);
  EXPECT_EQ(State().m_nDebugLevel, 2);
}

TEST_F(ConfigTest, LocalFileIsReadInsteadOfThePlainOne) {
  const std::string plain = m_Dir.File("dbDebug.patcher");
  ASSERT_TRUE(testsupport::WriteFile(plain, "DebugLevel=1\nPlainOnly\n"));
  dbLoadConfig(plain);
  EXPECT_EQ(State().m_nDebugLevel, 1);
  EXPECT_EQ(TypeLevel("PlainOnly"), 1);
  ASSERT_TRUE(testsupport::WriteFile(plain + ".local", "LocalOnly 4\n"));
  dbSetDebugLevelText("3");
  dbLoadConfig(plain);
  EXPECT_EQ(State().m_nDebugLevel, 3);
  EXPECT_EQ(TypeLevel("PlainOnly"), -999);
  EXPECT_EQ(TypeLevel("LocalOnly"), 4);
}

TEST_F(ConfigTest, LogFileLines) {
  testing::internal::CaptureStdout();
  // The name ends at the first blank.
  ASSERT_TRUE(Parse("LogFile=" + m_Dir.File("Patcher") + " Debug.log\n"));
  EXPECT_TRUE(dbIsLogFileOpen());
  EXPECT_EQ(dbGetLogFile()->GetName(), m_Dir.File("Patcher"));
  dbPrint(DB_ERROR, "T", "first");
  // A second LogFile line closes the first file and opens the second.
  ASSERT_TRUE(Parse("LogFile=" + m_Dir.File("one.log") + "\nLogFile=" + m_Dir.File("two.log") + "\n"));
  dbPrint(DB_ERROR, "T", "second");
  dbCloseLogFiles();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("Patcher")), "first\n");
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("one.log")), "");
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("two.log")), "second\n");
}

TEST_F(ConfigTest, LongLinesAreReadInPiecesOf255) {
  ASSERT_TRUE(Parse(std::string(255, 'a') + "DebugLevel=2\n"));
  EXPECT_EQ(State().m_nDebugLevel, 2);
  EXPECT_EQ(TypeLevel(std::string(48, 'a').c_str()), 3);  // the first piece is a type line
  EXPECT_EQ(TypeCount(), 1);
}

TEST(dbConfigTokenize, SplitsAndAssertsOnlyWithoutText) {
  testsupport::AssertRecorder_c asserts;
  char text[] = "  Patcher = 5\r\n";
  char* cursor = nullptr;
  EXPECT_STREQ(dbConfigTokenize(text, " =\r\n", &cursor), "Patcher");
  EXPECT_STREQ(dbConfigTokenize(nullptr, " =\r\n", &cursor), "5");
  EXPECT_EQ(dbConfigTokenize(nullptr, " =\r\n", &cursor), nullptr);
  EXPECT_EQ(dbConfigTokenize(nullptr, " =\r\n", &cursor), nullptr);
  EXPECT_EQ(asserts.Count(), 0u);
  char* none = nullptr;
  EXPECT_EQ(dbConfigTokenize(nullptr, " ", &none), nullptr);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "token != 0");
  EXPECT_EQ(asserts.Calls()[0].file, "CoreDebug\\dbConfig");
  EXPECT_EQ(asserts.Calls()[0].line, 61);
}

}  // namespace
