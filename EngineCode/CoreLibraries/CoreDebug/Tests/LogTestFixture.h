#pragma once
// Puts the log's print state into a known state for one test and captures the
// lines handed to the callback.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CoreDebug/dbLogFile.h"
#include "CoreDebug/dbPrintState.h"
#include "Platform/Kernel/Clock.h"

namespace logtest {

inline std::mutex g_linesLock;
inline std::vector<std::string> g_lines;

inline void CaptureLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_linesLock);
  g_lines.push_back(line);
}

// Calendar clock readings are microseconds.
inline int64_t FixedClock() { return 1367503629LL * 1000000; }  // 2013-05-02 14:07:09 UTC
inline uint32_t FixedFrame() { return 42; }

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dbGetPrintState(), nullptr);
    ASSERT_EQ(dbGetPrintBackend(), dbGetPrintState());
    dbCloseLogFiles();
    dbResetConfig();
    dbClearTypes();
    dbSetDateStamp(false);
    dbSetPrintType(false);
    dbSetLog4cxxFormat(false);
    dbSetWin32Debug(false);
    dbSetPrintFlush(false);
    SetLogCallback(&CaptureLine);
    // Ends any run of repeats left by an earlier test.
    static int s_nRun = 0;
    testing::internal::CaptureStdout();
    dbPrint(DB_ERROR, nullptr, "-- test %d --\n", ++s_nRun);
    testing::internal::GetCapturedStdout();
    Lines();
    vkKernel_n::SetCalendarClockForTests(&FixedClock);
    dbSetFrameNumberSource(&FixedFrame);
  }
  void TearDown() override {
    dbCloseLogFiles();
    SetLogCallback(nullptr);
    dbResetConfig();
    dbClearTypes();
    vkKernel_n::SetCalendarClockForTests(nullptr);
    dbSetFrameNumberSource(nullptr);
  }
  // The captured lines since the last call.
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(g_linesLock);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
  }
  static dbPrintState_t& State() { return *dbGetPrintState(); }
};

}  // namespace logtest
