/*
 * Checks log rotation, pruning and SyncLog's line format on real files in a temporary folder. The
 * fixture fixes the time zone and gives logs a known modification time, so the stamped names can
 * be compared as literals. Rotation is tested directly first, then through the SyncLog
 * constructor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "CoreLogger/SyncLog.h"
#include "TestSupport/TempDir.h"

namespace {
namespace fs = std::filesystem;

class LoggerTest : public testing::Test {
 protected:
  // Rotation stamps in local time, so the zone must be fixed for the expected names to hold. tzset
  // makes the C library take up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Names in OldLogs, sorted.
  std::set<std::string> OldLogs() const {
    std::set<std::string> names;
    // Iterating a folder that does not exist would throw; before any rotation the result is simply
    // empty.
    if (fs::exists(m_Dir.Path() / "OldLogs"))
      for (const auto& e : fs::directory_iterator(m_Dir.Path() / "OldLogs")) names.insert(e.path().filename().string());
    return names;
  }
  // Each old copy holds its own name as content.
  void WriteOld(const std::string& name) { ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("OldLogs/" + name), name)); }
  // Writes `path` with its last change at 2013-05-02 14:07:09 UTC.
  void WriteDated(const std::string& path, const std::string& text) {
    ASSERT_TRUE(testsupport::WriteFile(path, text));
    // Access and modification time are both set; rotation reads the modification time.
    utimbuf times{1367503629, 1367503629};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }
  testsupport::TempDir_c m_Dir;
};

TEST_F(LoggerTest, RotationMovesTheLogUnderItsStamp) {
  const std::string log = m_Dir.File("Patcher.log");
  WriteDated(log, "previous run\n");
  corelogger::RotateLogFile(log.c_str());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(OldLogs(), std::set<std::string>{"Patcher20130502140709.log"});
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("OldLogs/Patcher20130502140709.log")), "previous run\n");
}

TEST_F(LoggerTest, PruningKeepsTheTenNewestAndUnrelatedLogs) {
  // Twelve copies, days 01 to 12, are two more than rotation keeps. The padding gives each stamp
  // its full 14 digits.
  for (int day = 1; day <= 12; ++day)
    WriteOld("Patcher201301" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "000000.log");
  // Each name breaks one rule of the copy pattern: another stem, a longer stem, too few digits,
  // another extension, and one extra character after the stamp.
  const std::set<std::string> unrelated = {"Other20130101000000.log", "PatcherDebug20130101000000.log",
                                           "Patcher2013.log", "Patcher20130101000000.txt",
                                           "Patcher20130101000000x.log"};
  for (const auto& name : unrelated) WriteOld(name);
  // The log itself is missing: rotating only prunes.
  corelogger::RotateLogFile(m_Dir.File("Patcher.log").c_str());
  std::set<std::string> expected = unrelated;
  // Days 1 and 2 are the oldest and must be gone, which leaves ten.
  for (int day = 3; day <= 12; ++day)
    expected.insert("Patcher201301" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "000000.log");
  EXPECT_EQ(OldLogs(), expected);
  // With the log present, its copy counts among the ten.
  WriteDated(m_Dir.File("Patcher.log"), "x");
  corelogger::RotateLogFile(m_Dir.File("Patcher.log").c_str());
  // The new copy from May makes eleven, so the oldest one left, day 3, is dropped.
  expected.erase("Patcher20130103000000.log");
  expected.insert("Patcher20130502140709.log");
  EXPECT_EQ(OldLogs(), expected);
}

TEST_F(LoggerTest, ASecondRotationInTheSameSecondKeepsTheFirstCopy) {
  const std::string log = m_Dir.File("Patcher.log");
  WriteDated(log, "first\n");
  corelogger::RotateLogFile(log.c_str());
  // The first rotation moved the file away, so this creates it again with the same modification
  // time. Both rotations therefore aim at the same stamped name.
  WriteDated(log, "second\n");
  corelogger::RotateLogFile(log.c_str());
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("OldLogs/Patcher20130502140709.log")), "first\n");
  EXPECT_EQ(testsupport::ReadFile(log), "second\n");  // stays; the new run appends to it
}

TEST_F(LoggerTest, SyncLogRotatesTruncatesAndWritesLines) {
  const std::string path = m_Dir.File("DownloadErrors.txt");
  WriteDated(path, "last run\n");
  corelogger::SyncLog log(path.c_str());
  // The constructor alone has rotated the file; nothing has been written yet.
  EXPECT_EQ(OldLogs(), std::set<std::string>{"DownloadErrors20130502140709.txt"});
  // Puts content back where the constructor left no file, so the first Write meets an existing
  // one. The checks below accept nothing but the five lines.
  ASSERT_TRUE(testsupport::WriteFile(path, "stale"));
  EXPECT_TRUE(log.Write(3, "HTTPManager", "failed x"));
  EXPECT_TRUE(log.Write(2, "HTTPManager", "slow"));
  EXPECT_TRUE(log.Write(1, "A", "b"));
  // Level 7 has no word of its own and must come out as INFO, just like level 1.
  EXPECT_TRUE(log.Write(7, "A", "c"));
  EXPECT_TRUE(log.Write(3, "HTTPManager", "http://joe:hunter2@h/x failed"));
  const std::string text = testsupport::ReadFile(path);
  const char* rests[] = {"ERROR: HTTPManager - failed x", "WARNING: HTTPManager - slow", "INFO: A - b", "INFO: A - c",
                         "ERROR: HTTPManager - http://********@h/x failed"};
  size_t pos = 0;
  for (const char* rest : rests) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << text;
    const std::string line = text.substr(pos, end - pos);
    // "[YYYY-MM-DD hh:mm:ss] " then the rest.
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    // Must stop the test on failure, because the loop below indexes the line up to the 22
    // characters of the shape.
    ASSERT_GT(line.size(), shape.size()) << line;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd')
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[i]))) << line;
      else
        EXPECT_EQ(line[i], shape[i]) << line;
    }
    EXPECT_EQ(line.substr(shape.size()), rest);
    // Steps over the CR LF to the start of the next line.
    pos = end + 2;
  }
  // Nothing may follow the fifth line.
  EXPECT_EQ(pos, text.size());
}

TEST_F(LoggerTest, SyncLogCutsLongLinesAndReportsFailures) {
  const std::string path = m_Dir.File("Long.txt");
  {
    // The inner scope closes the log before its size is read.
    corelogger::SyncLog log(path.c_str());
    EXPECT_TRUE(log.Write(3, "S", std::string(5000, 'm').c_str()));
  }
  // The stamp takes 22 characters and "ERROR: S - " another 11, so the whole line would be 33 +
  // 5000 + 2 = 5035 long before the cut.
  EXPECT_EQ(testsupport::ReadFile(path).size(), 4095u);
  // Construction gives no sign of the missing folder, since it opens nothing; the failure shows
  // only at the first Write.
  corelogger::SyncLog missing(m_Dir.File("no/such/folder/x.txt").c_str());
  EXPECT_FALSE(missing.Write(3, "S", "lost"));
}

}  // namespace
