/*
 * Drives DeltaTimer with a scripted clock and checks the deltas and totals of its real, scaled,
 * fixed, external and unknown modes. A test sets its readings with Script before it builds a
 * timer, because the constructor already consumes one; each Update then takes more as its mode
 * needs. Mode and clock are process-wide, so the fixture sets both before a test and restores them
 * after it. The last test covers ElapsedLocalTime on the ordinary clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CoreUtils/DeltaTimer.h"
#include "CoreUtils/ElapsedLocalTime.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// A scripted millisecond clock: each read returns the next value; the last repeats.
// It drives the kernel's monotonic clock, which reads microseconds.
std::vector<uint32_t> g_readings;
// Index of the next reading. It stops at the size of the script, so it also tells how many
// readings were consumed.
size_t g_next = 0;
int64_t ScriptedClock() {
  uint32_t v = g_readings[g_next < g_readings.size() ? g_next : g_readings.size() - 1];
  if (g_next < g_readings.size()) ++g_next;
  // The script is in milliseconds and the kernel clock in microseconds: 1001 becomes 1001000.
  return int64_t(v) * 1000;
}

class DeltaTimerTest : public testing::Test {
 protected:
  void Script(std::vector<uint32_t> readings) {
    g_readings = std::move(readings);
    g_next = 0;
  }
  void SetUp() override {
    Script({1000});
    vkKernel_n::SetMonotonicClockForTests(&ScriptedClock);
    DeltaTimer::SetMode(e_Real, 0.0f);
  }
  void TearDown() override {
    DeltaTimer::SetMode(e_Real, 0.0f);
    vkKernel_n::SetMonotonicClockForTests(nullptr);
  }
};

TEST_F(DeltaTimerTest, SameMillisecondWaitsForTheNextOne) {
  Script({1000, 1000, 1000, 1000, 1001});
  DeltaTimer t;  // reads 1000
  t.Update();    // 1000, 1000, 1000, then 1001
  EXPECT_EQ(t.GetDeltaMs(), 1);
  EXPECT_EQ(t.GetTotalMs(), 1);
  EXPECT_FLOAT_EQ(t.GetRealDeltaSeconds(), 0.001f);
  EXPECT_EQ(t.GetNumUpdates(), 1);
  // One reading by the constructor and four by Update: it polled until the clock moved on.
  EXPECT_EQ(g_next, 5u);
}

TEST_F(DeltaTimerTest, ClockWrapGivesOneMillisecond) {
  Script({4294967290u, 5});
  DeltaTimer t;
  // The reading falls from 4294967290 to 5, and the timer answers with the smallest step instead
  // of a negative or huge one.
  t.Update();
  EXPECT_EQ(t.GetDeltaMs(), 1);
  EXPECT_EQ(GetElapsedMs(4294967290u, 5), 10u);
  EXPECT_EQ(GetElapsedMs(100, 250), 150u);
}

TEST_F(DeltaTimerTest, ScaledModeRangeAndTruncation) {
  {
    testsupport::RecordingPrintBackend_c rec;
    DeltaTimer::SetMode(e_Scaled, 0.0005f);
    // A refused value leaves the previous mode in force, here the one set by the fixture.
    EXPECT_EQ(DeltaTimer::GetMode(), e_Real);
    ASSERT_EQ(rec.Calls().size(), 1u);
    EXPECT_EQ(rec.Calls()[0].level, DB_ERROR);
    EXPECT_EQ(rec.Calls()[0].type, "DeltaTimer");
    EXPECT_TRUE(rec.Contains("SetMode (e_Scaled) was called with a value (0.000500) outside the valid range"));
    DeltaTimer::SetMode(e_Scaled, 1001.0f);
    EXPECT_EQ(DeltaTimer::GetMode(), e_Real);
  }
  DeltaTimer::SetMode(e_Scaled, 0.5f);
  float value = 0;
  EXPECT_EQ(DeltaTimer::GetMode(&value), e_Scaled);
  EXPECT_FLOAT_EQ(value, 0.5f);
  Script({1000, 1003});
  DeltaTimer t;
  t.Update();
  EXPECT_EQ(t.GetDeltaMs(), 1);  // 3 ms halved, truncated
  EXPECT_FLOAT_EQ(t.GetRealDeltaSeconds(), 0.003f);
  // Scaled seconds come from the truncated milliseconds, hence 0.001 and not 0.0015; the real
  // delta above keeps the full 3 ms.
  EXPECT_FLOAT_EQ(t.GetDeltaSeconds(), 0.001f);
}

TEST_F(DeltaTimerTest, FixedModeIgnoresTheClock) {
  DeltaTimer::SetMode(e_Fixed, 0.0166f);
  float value = 0;
  EXPECT_EQ(DeltaTimer::GetMode(&value), e_Fixed);
  EXPECT_FLOAT_EQ(value, 0.0166f);
  Script({1000, 50000, 7});
  DeltaTimer t;
  for (int i = 0; i < 3; ++i) {
    t.Update();
    // 0.0166 s is 16.6 ms, truncated to 16. The fraction is not carried over, so three updates
    // total 48 ms and not 49.
    EXPECT_EQ(t.GetDeltaMs(), 16);
  }
  EXPECT_EQ(t.GetTotalMs(), 48);
  EXPECT_DOUBLE_EQ(t.GetTotalSeconds(), 0.048);
}

TEST_F(DeltaTimerTest, ExternalModeSequence) {
  Script({1000, 1001});
  DeltaTimer t;
  t.Update();                         // real: 1000 repeats, so the scripted clock must move on
  DeltaTimer::AddExternalTime(0.5f);  // real mode: no effect
  DeltaTimer::SetMode(e_External, 0.0f);
  // Starts at -1 so that the zero below is proved to be written by GetMode.
  float value = -1;
  DeltaTimer::GetMode(&value);
  EXPECT_FLOAT_EQ(value, 0.0f);
  const int64_t before = t.GetTotalMs();
  t.Update();
  EXPECT_EQ(t.GetDeltaMs(), 0);
  EXPECT_FALSE(t.GetExternalChanged());
  DeltaTimer::AddExternalTime(0.5f);
  t.Update();
  EXPECT_FLOAT_EQ(t.GetDeltaSeconds(), 0.5f);
  EXPECT_EQ(t.GetDeltaMs(), 500);
  EXPECT_TRUE(t.GetExternalChanged());
  EXPECT_EQ(t.GetTotalMs(), before + 500);
  // Added time is used up by one Update; without a new AddExternalTime the next delta is zero
  // again.
  t.Update();
  EXPECT_EQ(t.GetDeltaMs(), 0);
  EXPECT_FALSE(t.GetExternalChanged());
}

TEST_F(DeltaTimerTest, UnknownModeGivesZeroDeltas) {
  DeltaTimer::SetMode(static_cast<DeltaTimerMode_e>(9), 0.0f);
  // Unlike a scale out of range, an unknown mode is stored as given.
  EXPECT_EQ(DeltaTimer::GetMode(), 9);
  DeltaTimer t;
  t.Update();
  EXPECT_EQ(t.GetDeltaMs(), 0);
  EXPECT_EQ(t.GetTotalMs(), 0);
}

TEST_F(DeltaTimerTest, SetTotalAndFrameCounter) {
  Script({1000, 2000, 2010});
  DeltaTimer t;
  // Setting the total also restarts the interval at 2000, so the next delta is 10 ms and not 1010.
  t.SetTotalMs(5000);  // reads 2000
  EXPECT_DOUBLE_EQ(t.GetTotalSeconds(), 5.0);
  t.Update();
  EXPECT_EQ(t.GetDeltaMs(), 10);
  EXPECT_EQ(t.GetTotalMs(), 5010);
  const uint32_t frame = GetFrameNumber();
  IncrementFrameNumber();
  EXPECT_EQ(GetFrameNumber(), frame + 1);
  EXPECT_EQ(&DeltaTimer::GetInstance(), &DeltaTimer::GetInstance());
}

}  // namespace

TEST(ElapsedLocalTime, StartsAtTheFirstCallAndNeverGoesBelowZero) {
  ElapsedLocalTime_t a, b;
  ElapsedLocalTime(a);
  ElapsedLocalTime(b);
  EXPECT_GE(a.m_nSeconds, 0);
  EXPECT_GE(a.m_nMicroseconds, 0);
  EXPECT_LT(a.m_nMicroseconds, 1000000);
  EXPECT_GE(b.MicrosecondsSince(a), 0);
}
