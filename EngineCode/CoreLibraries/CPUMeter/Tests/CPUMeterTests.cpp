/*
 * Drives the profiler with a fake clock that moves only when a test advances it, so the expected
 * durations are exact. The fixture installs the clock, replaces the singleton and clears the
 * static totals before each test, and destroys the profiler afterwards. Tests that expect samples
 * enable a measurement, call EndFrame once to raise its flag, time some sections and call EndFrame
 * again to merge them before reading the statistics.
 */
#include <gtest/gtest.h>

#include "CPUMeter/CPUMeter.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

uint64_t g_nNowUs = 0;
int64_t FakeClock() { return static_cast<int64_t>(g_nNowUs); }
void Advance(double seconds) { g_nNowUs += static_cast<uint64_t>(seconds * 1e6); }

class CPUMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock starts at 1000 s, so enabling for 10 s at once gives a deadline of 1010 s.
    g_nNowUs = 1'000'000'000;
    vkKernel_n::SetMonotonicClockForTests(&FakeClock);
    CPUMeter_c::Destroy();
    meter = CPUMeter_c::Get();
    // The totals are static and survive Destroy, so those of the previous test must be cleared
    // here.
    meter->ResetStatistics();
  }
  void TearDown() override {
    CPUMeter_c::Destroy();
    vkKernel_n::SetMonotonicClockForTests(nullptr);
  }
  // Times `index` for `seconds` through the scope object.
  void TimeSection(uint32_t index, double seconds) {
    // The scope's destructor runs after Advance, so the clock has moved by `seconds` between begin
    // and end.
    CPUMeterScope_t scope(index);
    Advance(seconds);
  }
  void TimeKey(uint32_t index, const char* key, double seconds) {
    CPUMeterKeyedScope_t scope(index, key);
    Advance(seconds);
  }
  CPUMeter_c* meter = nullptr;
};

TEST_F(CPUMeterTest, NothingIsRecordedWithoutADeadline) {
  meter->BeginFrame();
  // The flags are false in a new profiler, so these calls allocate no slots, and the numbers of
  // indices and key lists stay 0 as well as the totals.
  TimeSection(2, 0.5);
  meter->BeginKeyedTimer(0, "a");
  meter->EndKeyedTimer(0, "a");
  meter->EndFrame();
  const CPUMeterStatistics_t& stats = CPUMeter_c::GetStatistics();
  EXPECT_EQ(stats.m_nFrameCount, 0u);
  EXPECT_EQ(CPUMeter_c::GetNumIndices(), 0u);
  EXPECT_EQ(CPUMeter_c::GetNumKeyLists(), 0u);
}

// Each kind switches on at the EndFrame after its Enable call and off at the EndFrame after its deadline.
TEST_F(CPUMeterTest, DeadlinesSwitchMeasurementsOnAndOff) {
  // The comparison is strict: from 1000 s, a 10 s deadline is still on at 1009 s but off at
  // exactly 1010 s, and a 0 s deadline is never on.
  struct Case {
    double enableSeconds;
    double beforeEndFrame;
    bool on;
  } cases[] = {{10.0, 0.0, true}, {10.0, 9.0, true}, {10.0, 10.0, false}, {10.0, 11.0, false}, {0.0, 0.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enableSeconds << " s, EndFrame after " << c.beforeEndFrame << " s");
    CPUMeter_c::Destroy();
    meter = CPUMeter_c::Get();
    meter->ResetStatistics();
    meter->EnableFrameTiming(c.enableSeconds);
    meter->EnableTimers(c.enableSeconds);
    meter->EnableKeyedTimers(1, c.enableSeconds);
    Advance(c.beforeEndFrame);
    // This EndFrame sets the flags; the frame after it, 0.5 s long, supplies the samples. In the 9
    // s case that frame ends at 1009.5 s, before the deadline, so it still counts.
    meter->EndFrame();
    EXPECT_EQ(meter->TimersOn(), c.on);
    meter->BeginFrame();
    TimeSection(0, 0.25);
    TimeKey(1, "k", 0.25);
    meter->EndFrame();
    const CPUMeterStatistics_t& stats = CPUMeter_c::GetStatistics();
    EXPECT_EQ(stats.m_nFrameCount, c.on ? 1u : 0u);
    EXPECT_EQ(CPUMeter_c::GetCount(0), c.on ? 1u : 0u);
    // Keyed index 1 needs slots 0 and 1, which makes two key lists.
    EXPECT_EQ(CPUMeter_c::GetNumKeyLists(), c.on ? 2u : 0u);
    if (c.on) {
      EXPECT_DOUBLE_EQ(stats.m_dFrameSeconds, 0.5);
      EXPECT_DOUBLE_EQ(stats.m_Timers[0].m_dSeconds, 0.25);
      EXPECT_DOUBLE_EQ(stats.m_KeyedTimers[1].at("k").m_dSeconds, 0.25);
    }
  }
}

TEST_F(CPUMeterTest, SamplesTakenBeforeTheDeadlineAreStillMerged) {
  meter->EnableTimers(1.0);
  meter->EndFrame();
  TimeSection(0, 2.0);  // runs past the deadline; the flag holds until EndFrame
  meter->EndFrame();
  EXPECT_FALSE(meter->TimersOn());
  EXPECT_EQ(CPUMeter_c::GetCount(0), 1u);
  EXPECT_DOUBLE_EQ(CPUMeter_c::GetStatistics().m_Timers[0].m_dSeconds, 2.0);
  // The flag is off now, so this section adds nothing and the count remains 1.
  TimeSection(0, 1.0);
  meter->EndFrame();
  EXPECT_EQ(CPUMeter_c::GetCount(0), 1u);
}

TEST_F(CPUMeterTest, IndexedTimersAccumulateAndIgnoreUnstartedStops) {
  meter->EnableTimers(100.0);
  meter->EndFrame();
  meter->EndTimer(0);  // never started, not even allocated
  // Growing the table for index 3 also creates slots 0 to 2, which is why four indices are
  // reported and index 1 has a count of 0.
  meter->BeginTimer(3);
  meter->EndTimer(1);  // allocated, never started
  Advance(0.5);
  meter->EndTimer(3);
  meter->EndTimer(3);  // already stopped
  TimeSection(3, 0.25);
  meter->EndFrame();
  const CPUMeterStatistics_t& stats = CPUMeter_c::GetStatistics();
  ASSERT_EQ(CPUMeter_c::GetNumIndices(), 4u);
  EXPECT_EQ(CPUMeter_c::GetCount(1), 0u);
  EXPECT_EQ(CPUMeter_c::GetCount(3), 2u);
  EXPECT_DOUBLE_EQ(stats.m_Timers[3].m_dSeconds, 0.75);
  EXPECT_EQ(CPUMeter_c::GetCount(99), 0u);
  // Merging zeroes the frame's samples: the next frame adds only its own.
  TimeSection(3, 1.0);
  meter->EndFrame();
  EXPECT_EQ(CPUMeter_c::GetCount(3), 3u);
  EXPECT_DOUBLE_EQ(stats.m_Timers[3].m_dSeconds, 1.75);
}

TEST_F(CPUMeterTest, KeysAreListedOnceInOrderFirstSeen) {
  meter->EnableKeyedTimers(2, 100.0);
  meter->EndFrame();
  TimeKey(0, "other", 1.0);  // index without a deadline
  TimeKey(2, "b", 0.5);
  meter->EndFrame();
  for (int frame = 0; frame < 3; ++frame) {
    // Together with the frame above, "b" is timed four times, 4 * 0.5 = 2 s, and "a" three times.
    // The list keeps "b" first although the map sorts "a" before it.
    TimeKey(2, "b", 0.5);
    TimeKey(2, "a", 0.25);
    meter->EndFrame();
  }
  meter->EndKeyedTimer(2, "never");  // unknown key: nothing added
  meter->EndFrame();
  const CPUMeterStatistics_t& stats = CPUMeter_c::GetStatistics();
  ASSERT_EQ(CPUMeter_c::GetNumKeyLists(), 3u);
  EXPECT_TRUE(stats.m_KeyLists[0].empty());
  EXPECT_EQ(stats.m_KeyLists[2], (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(stats.m_KeyedTimers[2].at("b").m_nCount, 4u);
  EXPECT_DOUBLE_EQ(stats.m_KeyedTimers[2].at("b").m_dSeconds, 2.0);
  EXPECT_EQ(stats.m_KeyedTimers[2].at("a").m_nCount, 3u);
  EXPECT_EQ(stats.m_KeyedTimers[2].count("never"), 0u);
}

TEST_F(CPUMeterTest, RequestedResetClearsAtEndOfFrame) {
  meter->EnableFrameTiming(100.0);
  meter->EnableTimers(100.0);
  meter->EnableKeyedTimers(0, 100.0);
  meter->EndFrame();
  meter->BeginFrame();
  TimeSection(1, 0.5);
  TimeKey(0, "k", 0.5);
  meter->EndFrame();
  ASSERT_EQ(CPUMeter_c::GetStatistics().m_nFrameCount, 1u);
  meter->RequestResetStatistics();
  EXPECT_EQ(CPUMeter_c::GetStatistics().m_nFrameCount, 1u);
  meter->BeginFrame();
  // This second frame is merged and then cleared by the pending reset, so the count reads 0 and
  // not 2.
  meter->EndFrame();
  const CPUMeterStatistics_t& stats = CPUMeter_c::GetStatistics();
  EXPECT_EQ(stats.m_nFrameCount, 0u);
  EXPECT_DOUBLE_EQ(stats.m_dFrameSeconds, 0.0);
  EXPECT_EQ(CPUMeter_c::GetNumIndices(), 0u);
  EXPECT_EQ(CPUMeter_c::GetNumKeyLists(), 0u);
  // The key is seen afresh after the reset.
  TimeKey(0, "k", 0.5);
  meter->EndFrame();
  EXPECT_EQ(CPUMeter_c::GetStatistics().m_KeyLists[0], (std::vector<std::string>{"k"}));
}

TEST_F(CPUMeterTest, SecondCreateAssertsAndKeepsTheProfiler) {
  testsupport::AssertRecorder_c recorder;
  EXPECT_EQ(CPUMeter_c::Create(), meter);
  ASSERT_EQ(recorder.Count(), 1u);
  const testsupport::AssertCall_s call = recorder.Calls()[0];
  EXPECT_EQ(call.message, "s_Profiler == NULL");
  EXPECT_EQ(call.file, "CPUMeter\\CPUMeter");
  EXPECT_EQ(call.line, 367);
  EXPECT_EQ(call.flags, 0x10u);
  EXPECT_EQ(CPUMeter_c::Get(), meter);
}

}  // namespace
