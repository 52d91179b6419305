/*
 * Runs the stopwatch and the peak sensors on a fake monotonic clock, so that elapsed times are
 * exact and no test has to sleep. The fixture resets the shared millisecond counter and installs
 * the clock before a test body creates its timer, then uninstalls it in teardown. Tests advance
 * the counter by hand and read overruns from return values or from a recording print backend.
 */
#include <gtest/gtest.h>

#include "CoreUtils/DeltaTimer.h"
#include "CoreUtils/PeakSensor.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

uint32_t s_nNowMs = 0;
// Widened before the multiply, because a 32-bit product would wrap once the counter passed
// 4,294,967 ms.
int64_t FakeClock() { return int64_t(s_nNowMs) * 1000; }  // microseconds

class PeakSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_nNowMs = 10000;
    vkKernel_n::SetMonotonicClockForTests(&FakeClock);
  }
  void TearDown() override { vkKernel_n::SetMonotonicClockForTests(nullptr); }
};

class ChannelFilter_c : public testsupport::RecordingPrintBackend_c {
 public:
  bool ShouldPrint(int32_t level, const char* type) override {
    return std::string(type) != "PeakSensor" && RecordingPrintBackend_c::ShouldPrint(level, type);
  }
};

}  // namespace

TEST_F(PeakSensorTest, StopwatchMeasuresOneInterval) {
  Stopwatch_t w;
  w.Start();
  s_nNowMs += 250;
  EXPECT_EQ(w.GetElapsedMs(), 0);  // still running
  EXPECT_EQ(w.Stop(), 250);
  EXPECT_EQ(w.GetElapsedMs(), 250);
  EXPECT_EQ(w.Restart(), 0);
  EXPECT_EQ(w.GetElapsedMs(), 0);
}

TEST_F(PeakSensorTest, SensorReportsOnlyAboveItsLimit) {
  PeakSensor_t s;
  s_nNowMs += 100;
  // Reaching the limit is not an overrun: 100 ms passes, 101 ms does not.
  EXPECT_FALSE(s.IsOver(100));
  s_nNowMs += 1;
  EXPECT_TRUE(s.IsOver(100));
}

TEST_F(PeakSensorTest, AdvancedSensorLogsAnOverrunWhenItEnds) {
  testsupport::RecordingPrintBackend_c log;
  {
    AdvancedPeakSensor_c s("LoadMovie", 100);
    s_nNowMs += 1500;
  }
  auto calls = log.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, DB_WARNING);
  EXPECT_EQ(calls[0].type, "PeakSensor");
  EXPECT_EQ(calls[0].text, "LoadMovie used 1500 msec should use less than 100\n");

  log.Clear();
  {
    AdvancedPeakSensor_c s("Quick", 100);
    s_nNowMs += 100;
    EXPECT_FALSE(s.Check());
  }
  EXPECT_TRUE(log.Calls().empty());
}

TEST_F(PeakSensorTest, FilteredChannelStillReportsTheOverrun) {
  ChannelFilter_c log;
  // Declared after the log, so it is destroyed first, while the log still exists.
  AdvancedPeakSensor_c s("Slow", 10);
  s_nNowMs += 11;
  EXPECT_TRUE(s.Check());
  EXPECT_TRUE(log.Calls().empty());
}
