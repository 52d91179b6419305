/*
 * Checks the log from the filter's decision to the exact bytes that reach standard output, stderr,
 * the log file and the callback. All tests but one use a fixture that resets the shared print
 * state and fixes the clock and frame number, so whole lines can be compared. A test changes
 * settings, starts a capture, prints, ends the capture and then compares the text, often together
 * with Lines(), which empties the list it returns. The settings, streams and captured lines are
 * global to the process, so the tests must run one after another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "LogTestFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {
using logtest::LogTest;

// One call of the filter with the settings it depends on. The mode is a plain number because the
// test writes it straight into the print state: 0 inclusive, 1 exclusive, 2 select.
struct FilterCase_s {
  int32_t mode;
  bool showImportant;
  int32_t level;
  const char* type;  // "Known" is in the table at level 5
  bool expected;
};

// The rows with levels 2 and 3 sit on either side of the general level 3 that the fixture's reset
// leaves. In select mode "Known" has its own level 5, so 4 is dropped and 5 passes, while "Other"
// still passes at 3.
TEST_F(LogTest, FilterTable) {
  const FilterCase_s cases[] = {
      // inclusive: only listed types, level 6 by ShowImportant alone
      {0, true, 6, "Other", true},
      {0, true, 6, nullptr, true},
      {0, false, 6, "Known", false},
      {0, true, 2, "Known", false},
      {0, true, 3, "Known", true},
      {0, true, 3, "Other", false},
      {0, true, 3, nullptr, false},
      {0, true, -1, "Known", false},
      // exclusive: listed types are dropped
      {1, true, 6, "Known", true},
      {1, false, 6, "Other", false},
      {1, true, 2, "Other", false},
      {1, true, 3, "Other", true},
      {1, true, 3, "Known", false},
      {1, true, 3, nullptr, true},
      {1, true, 7, "Other", true},
      // select: the listed level, else DebugLevel; level 6 is not special
      {2, true, 4, "Known", false},
      {2, true, 5, "Known", true},
      {2, false, 6, "Known", true},
      {2, true, 3, "Other", true},
      {2, true, 2, "Other", false},
      {2, true, 2, nullptr, false},
      {2, false, 6, nullptr, true},
  };
  // Added once for the whole table: the loop changes only the mode and ShowImportant, so the entry
  // stays listed for each row.
  dbSetTypeLevel("Known", 5);
  for (const FilterCase_s& c : cases) {
    State().m_nTypeMode = c.mode;
    dbSetShowImportant(c.showImportant);
    EXPECT_EQ(_dbShouldOutput(&State(), c.level, c.type), c.expected)
        << "mode " << c.mode << " important " << c.showImportant << " level " << c.level << " type "
        << (c.type ? c.type : "null");
  }
  // 7 is no mode. The filter must refuse the message and say so on stderr, even for a listed type
  // at its own level.
  State().m_nTypeMode = 7;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(_dbShouldOutput(&State(), 5, "Known"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR, unknown nOutputMode in _dbShouldOutput!!\n");
  State().m_nTypeMode = 1;
  // Types match on their first 48 characters.
  dbSetTypeLevel("123456789012345678901234567890123456789012345678-tail", 0);
  // Both names share their first 48 characters and differ only in the tail. In exclusive mode an
  // unlisted type would pass at level 3, so false proves that the name was found in the table.
  EXPECT_FALSE(_dbShouldOutput(&State(), 3, "123456789012345678901234567890123456789012345678-other"));
  EXPECT_FALSE(dbShouldPrint(-1, nullptr));
}

// The first message is printed before the capture starts, so it is the callback's list that proves
// it was dropped. The second shows that a message without a line end is given one.
TEST_F(LogTest, ExclusiveDefaultsDropLowLevels) {
  dbPrint(DB_INFO2, "Patcher", "dropped");
  testing::internal::CaptureStdout();
  dbPrint(DB_WARNING, "Patcher", "printed");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed\n");
  EXPECT_EQ(Lines(), std::vector<std::string>{"printed\n"});
}

// With all settings zero the mode is inclusive, ShowImportant is off and no type is listed. No
// rule of that mode can then let a message through, not even at level 6.
TEST(PrintState, FreshStateLetsNothingThrough) {
  dbPrintBackend_c* previous = dbGetPrintBackend();
  auto* fresh = new dbPrintState_t;  // every setting zero, as after static construction
  // Keeps the shared state as the active backend, so nothing prints through `fresh` and it can be
  // deleted below. The filter takes the state as an argument and does not need it to be active.
  dbSetPrintBackend(previous);
  for (int level = 0; level <= 7; ++level) {
    EXPECT_FALSE(_dbShouldOutput(fresh, level, nullptr)) << level;
    EXPECT_FALSE(_dbShouldOutput(fresh, level, "Patcher")) << level;
  }
  delete fresh;
  EXPECT_EQ(dbGetPrintBackend(), previous);
}

// One print call, the settings in force for it and the complete line it must give, line end
// included. The name only labels a failure.
struct LineCase_s {
  const char* name;
  bool dateStamp, printType, log4cxx;
  int32_t prefixLevel, prefixColors;
  int32_t level;
  const char* type;
  const char* message;
  const char* expected;
};

// A prefix appears from prefixLevel upwards: level 3 shows WARNING with prefixLevel 3 but not with
// 4. The log4cxx form ignores both that limit and the date setting, so it shows a stamp and a
// level name even with prefixLevel 8 and dateStamp false. It also turns "Core/IO" into "Core.IO".
// A message that already ends in a line end, as "hi\n", gets no second one.
TEST_F(LogTest, ExactLineBytes) {
  const LineCase_s cases[] = {
      {"stamp type prefix", true, true, false, 3, 0, 3, "Patcher", "hello",
       "[2013-05-02 14:07:09Z #42] [ID:0] [Patcher] WARNING: hello\n"},
      {"below prefix level", true, false, false, 4, 0, 3, "Patcher", "hi\n", "[2013-05-02 14:07:09Z #42] [ID:0] hi\n"},
      {"null type", false, true, false, 8, 0, 2, nullptr, "x", "[0] x\n"},
      {"type cut at 48", false, true, false, 8, 0, 3, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", "x",
       "[abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv] x\n"},
      {"empty message", false, false, false, 8, 0, 3, "T", "", "\n"},
      {"levels 0 and above 6", false, false, false, 0, 0, 0, "T", "a", "INFO0: a\n"},
      {"level 9", false, false, false, 0, 1, 9, "T", "b", "ERROR: b\n"},
      {"colours", false, false, false, 0, 1, 4, "T", "c", "\033[31m\033[1mDATAERROR\033[0m: c\n"},
      {"colours warning", false, false, false, 0, 1, 3, "T", "d", "\033[31mWARNING\033[0m: d\n"},
      {"log4cxx", false, true, true, 8, 0, 5, "Core/IO", "e", "[2013-05-02 14:07:09Z #42] [ID:0] ERROR: Core.IO - e\n"},
      {"log4cxx colours", false, false, true, 8, 1, 6, "T", "f",
       "[2013-05-02 14:07:09Z #42] [ID:0] \033[34m\033[1mIMPORTANT\033[0m: f\n"},
      {"log4cxx null type", true, true, true, 8, 0, 1, nullptr, "g",
       "[2013-05-02 14:07:09Z #42] [ID:0] INFO1: [0] g\n"},
  };
  // Opens the general level fully; at the fixture's level 3 the cases with levels 0, 1 and 2 would
  // be filtered out before any formatting.
  dbSetDebugLevelText("0");
  testing::internal::CaptureStdout();
  std::string expectedOut;
  for (const LineCase_s& c : cases) {
    dbSetDateStamp(c.dateStamp);
    dbSetPrintType(c.printType);
    dbSetLog4cxxFormat(c.log4cxx);
    dbSetPrefixLevel(c.prefixLevel);
    dbSetPrefixColors(c.prefixColors);
    // Neighbouring cases must not count as repeats, or the second would not be written. "null
    // type" and "type cut at 48" both print "x", but at levels 2 and 3, which keeps them apart.
    dbPrint(c.level, c.type, "%s", c.message);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.expected}) << c.name;
    expectedOut += c.expected;
  }
  // Standard output must hold the same bytes as the callback received, in the same order and with
  // nothing between the lines.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedOut);
}

int64_t NoClock() { return -1000000; }  // time() failing: -1 s

// A failed clock must not stop a message. The plain stamp becomes an empty string and the date
// null, each with a report on stderr, while the log4cxx stamp falls back to a zero time and keeps
// the frame number.
TEST_F(LogTest, StampFallbacks) {
  char buf[128];
  vkKernel_n::SetCalendarClockForTests(&NoClock);
  testing::internal::CaptureStderr();
  EXPECT_STREQ(_dbGetLogStamp(buf, sizeof buf), "");
  EXPECT_EQ(_dbGetDate(buf, sizeof buf), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "_dbGetLogStamp(): Couldn't get time...\n_dbGetDate(): Couldn't get time...\n");
  EXPECT_STREQ(_dbGetLog4cxxStamp(buf, sizeof buf), "[00:00:00 #42] ");
  vkKernel_n::SetCalendarClockForTests(&NoClock);
  dbSetDateStamp(true);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  dbPrint(DB_ERROR, "T", "m");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // The brackets around the stamp are still written when it is empty, so the line starts with
  // "[]".
  EXPECT_EQ(Lines(), std::vector<std::string>{"[] m\n"});
}

// The line end is added after the cut, so the longest line is k_dbMaxMessageLength + 1 characters
// and still ends properly.
TEST_F(LogTest, LongMessagesAreCut) {
  std::string big(40000, 'x');
  testing::internal::CaptureStdout();
  dbPrint(DB_ERROR, "T", "%s", big.c_str());
  testing::internal::GetCapturedStdout();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(k_dbMaxMessageLength, 'x') + "\n");
}

// The first line of a run is written at once and its repeats are only counted; the total comes out
// when a different message arrives. That total includes the first line: three prints of "same"
// give one line and "3 times".
TEST_F(LogTest, RepeatedLinesAreCountedAndFlushed) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(dbOpenLogFile(dir.File("Patcher.log").c_str()));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) dbPrint(DB_WARNING, "Patcher", "same");
  dbPrint(DB_WARNING, "Patcher", "other");
  dbPrint(DB_ERROR, "Patcher", "other");     // another level: no repeat
  dbPrint(DB_ERROR, "Network", "other");     // another type: a repeat
  dbPrint(DB_INFO0, "Patcher", "filtered");  // dropped by the filter; the run goes on
  // Third of its run, after the ERROR line from "Patcher" and the one from "Network". It matches
  // although it brings its own line end, so "other" and "other\n" count as the same message.
  dbPrint(DB_ERROR, "Patcher", "other\n");
  dbPrint(DB_ERROR, "Patcher", "last");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string expected =
      "same\n"
      "(Previous message was logged 3 times in a row)\n"
      "other\n"
      "other\n"
      "(Previous message was logged 3 times in a row)\n"
      "last\n";
  EXPECT_EQ(testsupport::ReadFile(dir.File("Patcher.log")), expected);
  EXPECT_EQ(out, expected);
  // The callback gets the lines only.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"same\n", "other\n", "other\n", "last\n"}));
}

// Of 52 equal prints the first is written and 51 are repeats, hence 51 in the assertion but 52 in
// the log line, which counts them all. The alarm is raised when the run ends, and the second run
// adds no call because the site has already fired.
TEST_F(LogTest, LongRunOfRepeatsRaisesOneSilentAssertion) {
  testsupport::AssertRecorder_c asserts;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 52; ++i) dbPrint(DB_WARNING, "Patcher", "again");
  dbPrint(DB_WARNING, "Patcher", "different");
  for (int i = 0; i < 52; ++i) dbPrint(DB_WARNING, "Patcher", "again");
  dbPrint(DB_WARNING, "Patcher", "different");
  const std::string out = testing::internal::GetCapturedStdout();
  auto calls = asserts.Calls();
  ASSERT_EQ(calls.size(), 1u);  // once per site
  EXPECT_EQ(calls[0].message, "Log message repeated 51 times: again\n");
  EXPECT_EQ(calls[0].file, "CoreDebug\\dbPrint");
  EXPECT_EQ(calls[0].line, 286);
  EXPECT_EQ(calls[0].flags, 1u);
  EXPECT_NE(out.find("again\n(Previous message was logged 52 times in a row)\ndifferent\n"), std::string::npos);
}

// The alarm handler of the test below: notes whether the line that ended the run
// was already out, and logs a line of its own as the reporting handler does.
int g_nAlarms = 0;
bool g_bLineOutAtAlarm = false;
int ProbeRepeatAlarm(const char*, const char*, int32_t, uint32_t) {
  {
    // The inner block releases this lock before the dbPrint below. That call reaches CaptureLine,
    // which takes the same non-recursive mutex, so holding it there would deadlock.
    std::lock_guard<std::mutex> lock(logtest::g_linesLock);
    ++g_nAlarms;
    for (const std::string& line : logtest::g_lines) g_bLineOutAtAlarm |= line == "different\n";
  }
  dbPrint(DB_ERROR, "Assert", "alarm seen\n");
  return e_AssertContinue;
}

// The alarm's own line lands on standard output between the count and "different". This shows that
// the handler runs before the new line is being written; a print made during the writing would go
// to stderr instead.
TEST_F(LogTest, RepeatAlarmComesBeforeTheLine) {
  testsupport::AssertRecorder_c asserts;  // resets the fired sites
  // Takes over from the recorder's handler, which is put back below before the recorder goes out
  // of scope. The recorder is still needed: without its reset the site could stay fired from an
  // earlier test and the alarm would not come.
  const AssertHandler_t previous = SetAssertHandler(&ProbeRepeatAlarm);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 52; ++i) dbPrint(DB_WARNING, "Patcher", "again");
  dbPrint(DB_WARNING, "Patcher", "different");
  const std::string out = testing::internal::GetCapturedStdout();
  SetAssertHandler(previous);
  EXPECT_EQ(g_nAlarms, 1);
  EXPECT_FALSE(g_bLineOutAtAlarm);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"again\n", "alarm seen\n", "different\n"}));
  EXPECT_NE(out.find("again\n(Previous message was logged 52 times in a row)\nalarm seen\ndifferent\n"),
            std::string::npos);
}

// The steps build on each other: the log file opened for the second one is still open when the
// failing open is tried.
TEST_F(LogTest, OutputsFollowTheSettings) {
  testsupport::TempDir_c dir;
  // No log file: standard output only.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dbPrint(DB_ERROR, "T", "one");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\n");
  // The debugger output (stderr) replaces the file; stdout still gets the line.
  ASSERT_TRUE(dbOpenLogFile(dir.File("a.log").c_str()));
  dbSetWin32Debug(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dbPrint(DB_ERROR, "T", "two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "two\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "two\n");
  // The file exists, since opening created it, but stays empty: the line went to stderr in its
  // place.
  EXPECT_EQ(testsupport::ReadFile(dir.File("a.log")), "");
  dbSetWin32Debug(false);
  // A file that cannot be opened: reported, and lines go to stdout.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dbOpenLogFile(dir.File("missing/b.log").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open log-file '" + dir.File("missing/b.log") + "'\n");
  // The failed open also closed the log that was open before, so no file is left to write to.
  EXPECT_FALSE(dbIsLogFileOpen());
  EXPECT_EQ(dbGetLogFile(), nullptr);
  testing::internal::CaptureStdout();
  dbPrint(DB_ERROR, "T", "three");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "three\n");
  // UseCallback off: the callback gets nothing.
  Lines();
  dbSetUseCallback(false);
  testing::internal::CaptureStdout();
  dbPrint(DB_ERROR, "T", "four");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, LogFileAppendsAndReopens) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("Patcher.log");
  ASSERT_TRUE(testsupport::WriteFile(path, "old\n"));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(dbOpenLogFile(path.c_str()));
  ASSERT_NE(dbGetLogFile(), nullptr);
  EXPECT_EQ(dbGetLogFile()->GetName(), path);
  dbPrint(DB_ERROR, "T", "new");
  // Renaming does not affect the open descriptor, which still points at the moved file. Only the
  // reopen, which opens by name, starts a new file under the old path, as log rotation needs.
  ASSERT_EQ(std::rename(path.c_str(), dir.File("moved.log").c_str()), 0);
  dbReopenLogFiles();
  dbPrint(DB_ERROR, "T", "after");
  dbCloseLogFiles();
  // With the log closed this goes to neither file, which the two comparisons below confirm.
  dbPrint(DB_ERROR, "T", "closed");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testsupport::ReadFile(dir.File("moved.log")), "old\nnew\n");
  EXPECT_EQ(testsupport::ReadFile(path), "after\n");
}

TEST_F(LogTest, ReentrantOutputDoesNotDisturbTheLine) {
  // A callback that logs is said while the line is written: it goes to stderr.
  SetLogCallback([](const char* line) {
    logtest::CaptureLine(line);
    dbPrint(DB_ERROR, "Inner", "inner\n");
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dbPrint(DB_ERROR, "T", "outer");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "inner\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "outer\n");
  // The inner line is not handed to the callback; if it were, the callback would call itself
  // without end.
  EXPECT_EQ(Lines(), std::vector<std::string>{"outer\n"});
}

// Lines written from several threads at once stay whole, while another thread
// reopens the log file and changes settings.
TEST_F(LogTest, ThreadsWriteWholeLines) {
  // The churn thread changes only what must not show in the lines: "Churn" is a type no writer
  // uses, prefix level 8 adds no prefix to these errors, and a reopened file is appended to.
  testsupport::TempDir_c dir;
  const std::string path = dir.File("Threads.log");
  SetLogCallback(nullptr);
  dbSetPrintType(true);
  dbSetDateStamp(true);
  ASSERT_TRUE(dbOpenLogFile(path.c_str()));
  constexpr int k_Threads = 6;
  constexpr int k_Lines = 300;
  const std::string pad(200, 'p');
  std::atomic<bool> done{false};
  testing::internal::CaptureStdout();
  std::thread churn([&] {
    while (!done) {
      dbReopenLogFiles();
      dbSetTypeLevel("Churn", 1);
      dbRemoveType("Churn");
      dbSetPrefixLevel(8);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < k_Threads; ++t)
    writers.emplace_back([&, t] {
      // The thread and line numbers make each message unique, so none is swallowed as a repeat and
      // the file must hold 6 * 300 = 1800 lines.
      for (int i = 0; i < k_Lines; ++i) dbPrint(DB_ERROR, "Worker", "thread %d line %d %s", t, i, pad.c_str());
    });
  // The writers are joined before the flag is set, so the reopening goes on for as long as they
  // print. The churn thread must be joined before the close, or it could still be working on the
  // log.
  for (auto& w : writers) w.join();
  done = true;
  churn.join();
  dbCloseLogFiles();
  testing::internal::GetCapturedStdout();
  std::istringstream in(testsupport::ReadFile(path));
  std::string line;
  int count = 0;
  const std::string head = "[2013-05-02 14:07:09Z #42] [ID:0] [Worker] thread ";
  while (std::getline(in, line)) {
    ++count;
    // Checking both the head and the padded tail catches a line that another thread's text has cut
    // into; the count afterwards catches lost or split lines.
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    ASSERT_EQ(line.substr(line.size() - pad.size() - 1), " " + pad) << line;
  }
  EXPECT_EQ(count, k_Threads * k_Lines);
}

// Removing "A" moves the later entries down one slot with their levels and in their order, so B
// and C end up in slots 0 and 1 and slot 2 is empty.
TEST_F(LogTest, TypeTableKeepsSlotsContiguous) {
  dbSetTypeLevel("A", 1);
  dbSetTypeLevel("B", 2);
  dbSetTypeLevel("C", 3);
  dbSetTypeLevel("B", 4);  // updates in place
  dbRemoveType("A");
  EXPECT_STREQ(State().m_TypeTable[0], "B");
  EXPECT_EQ(State().m_TypeLevels[0], 4);
  EXPECT_STREQ(State().m_TypeTable[1], "C");
  EXPECT_EQ(State().m_TypeTable[2][0], '\0');
  // Two slots are in use, so T0 goes to slot 2 and T125 to slot 127, the last one. The names after
  // it find the table full and are dropped without overwriting an entry.
  for (int i = 0; i < k_dbMaxTypes + 5; ++i) dbSetTypeLevel(("T" + std::to_string(i)).c_str(), i);
  EXPECT_STREQ(State().m_TypeTable[k_dbMaxTypes - 1], "T125");
  dbSetShowImportant(false);
  EXPECT_FALSE(State().m_bShowImportant);
  EXPECT_EQ(dbGetErrorHistory(), "");
}

}  // namespace
