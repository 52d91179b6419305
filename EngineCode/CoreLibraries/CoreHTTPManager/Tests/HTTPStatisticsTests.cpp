/*
 * Tests the figures shown while downloading: speed, time remaining, the progress line and the list
 * of recent downloads. The functions under test work on plain structures passed in by the caller,
 * so no manager, thread or clock is needed and time is just a number. Samples build on each other:
 * the speed, the time of the last sample and the running estimate carry over from call to call, so
 * the order of the steps within a test matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "CoreHTTPManager/HTTPStatistics.h"
#include "CoreHTTPManager/HTTPTask.h"

namespace {
// One sample `seconds` after the last one, with `bytes` received since.
float Sample(HTTPStatistics_s& stats, HTTPSamplingState_s& state, uint32_t bytes, int64_t seconds = 1) {
  // The bytes are added to the total received as well, so they also reduce what is left. The time
  // is relative to the last sample, which works because sampling moves that time forward.
  stats.m_nBytesSinceSample = bytes;
  stats.m_nBytesReceived += bytes;
  SampleStatistics(stats, state, state.m_nLastSample + seconds);
  return stats.m_fTimeRemaining;
}
}  // namespace

// The new speed is the mean of the old one and the bytes per second since the last sample: 10000
// becomes 5000, then 2500. 9000 bytes in 3 seconds count as 3000, which gives 2750, and the clock
// has gone 100, 101, 102, 105.
TEST(HTTPStatistics, SpeedHalvesEachSecondWithoutData) {
  HTTPStatistics_s stats;
  HTTPSamplingState_s state;
  state.m_nLastSample = 100;
  stats.m_nSpeed = 10000;
  Sample(stats, state, 0);
  EXPECT_EQ(stats.m_nSpeed, 5000u);
  Sample(stats, state, 0);
  EXPECT_EQ(stats.m_nSpeed, 2500u);
  // Bytes over a longer gap count per second.
  Sample(stats, state, 9000, 3);
  EXPECT_EQ(stats.m_nSpeed, (2500u + 3000u) / 2);
  EXPECT_EQ(stats.m_nBytesSinceSample, 0u);
  EXPECT_EQ(state.m_nLastSample, 105);
}

TEST(HTTPStatistics, NothingLeftGivesNoTimeRemaining) {
  struct Case_s {
    const char* name;
    uint64_t total;
    uint64_t received;
  } cases[] = {
      {"after a reset with nothing queued", 0, 0},
      {"all received", 5000, 5000},
      {"more received than announced", 5000, 9000},
  };
  for (const Case_s& c : cases) {
    HTTPStatistics_s stats;
    HTTPSamplingState_s state;
    // A leftover from earlier that must be overwritten; without it the check could pass on an
    // untouched field.
    stats.m_fTimeRemaining = 42.0f;
    stats.m_nBytesTotal = c.total;
    stats.m_nBytesReceived = c.received;
    SampleStatistics(stats, state, 10);
    EXPECT_EQ(stats.m_fTimeRemaining, 0.0f) << c.name;
  }
}

TEST(HTTPStatistics, EstimateIsRawAfterAResetThenFollowsByPointTwoThenPointOne) {
  // A steady 999 bytes per second keeps the speed at 999, so the raw estimate is
  // the remaining bytes / 1000.
  HTTPStatistics_s stats;
  HTTPSamplingState_s state;
  state.m_nLastSample = 1000;
  stats.m_nSpeed = 999;
  auto estimateOf = [&](double seconds) {
    // The extra 999 are the bytes Sample is about to add. For 10 seconds, 10000 bytes are then
    // left, and divided by 999 + 1 that is exactly 10.
    stats.m_nBytesTotal = stats.m_nBytesReceived + 999 + static_cast<uint64_t>(seconds * 1000);
  };
  // First sample: the estimate was never set, so it resets (e = 0).
  estimateOf(10);
  EXPECT_FLOAT_EQ(Sample(stats, state, 999), 10.0f);
  // The first samples after a reset take the raw value, so the estimate jumps along: 20, 30, 40,
  // 50.
  for (int e = 1; e <= 4; ++e) {
    estimateOf(10 * (e + 1));
    EXPECT_FLOAT_EQ(Sample(stats, state, 999), 10.0f * (e + 1)) << "e=" << e;
  }
  estimateOf(100);  // e = 5
  // From here it moves a fifth of the way to the raw value: from 50 towards 100 gives 60.
  EXPECT_FLOAT_EQ(Sample(stats, state, 999), 50.0f + (100.0f - 50.0f) * 0.2f);
  float expected = 60.0f;
  for (int e = 6; e <= 14; ++e) {
    estimateOf(100);
    expected += (100.0f - expected) * 0.2f;
    EXPECT_NEAR(Sample(stats, state, 999), expected, 1e-3) << "e=" << e;
  }
  estimateOf(1);  // e = 15
  expected += (1.0f - expected) * 0.1f;
  EXPECT_NEAR(Sample(stats, state, 999), expected, 1e-3);

  // Data pauses for 5 s: the estimate restarts from the raw value.
  for (int i = 0; i < 4; ++i) Sample(stats, state, 0);
  estimateOf(7);
  // Worked out before the last sample, which changes the speed: 62 / 2 is 31. No bytes arrive this
  // time, so 7999 are left, and the raw value is 7999 / 32.
  const uint32_t speed = (stats.m_nSpeed + 0) / 2;
  const float raw = static_cast<float>((stats.m_nBytesTotal - stats.m_nBytesReceived) / (speed + 1.0));
  EXPECT_FLOAT_EQ(Sample(stats, state, 0), raw);
}

TEST(HTTPStatistics, ProgressLineIsDroppedWhenEverythingStartedHasEndedOrAllBytesArrived) {
  struct Case_s {
    const char* name;
    // Filled by position, so the values depend on the order of the fields in the structure.
    HTTPStatistics_s stats;
    bool logged;
    const char* line;
  } cases[] = {
      {"running",
       {3 * 1048576, 1048576, 4, 2048, 0, 10, 2, 1, 0.0f},
       true,
       "Files:3/10 (1.0/3.0 MB)  Failed:1  Speed:2.0 KB/s"},
      {"no failures", {2097152, 1048576, 2, 512, 0, 2, 1, 0, 0.0f}, true, "Files:1/2 (1.0/2.0 MB)  Speed:0.5 KB/s"},
      {"all started have ended",
       {2097152, 1048576, 3, 512, 0, 5, 2, 1, 0.0f},
       false,
       "Files:3/5 (1.0/2.0 MB)  Failed:1"},
      {"all bytes arrived",
       {1048576, 1048576, 2, 512, 0, 2, 1, 0, 0.0f},
       false,
       "Files:1/2 (1.0/1.0 MB)  Speed:0.5 KB/s"},
  };
  for (const Case_s& c : cases) {
    String line;
    // The result says whether the line is worth logging; the text is built in either case. In the
    // first row 2 completed and 1 failed show as 3 of 10, and with 4 started one is still running.
    // In the third, 3 started equal 3 ended.
    EXPECT_EQ(BuildProgressLine(c.stats, line), c.logged) << c.name;
    EXPECT_EQ(line, c.line) << c.name;
  }
}

TEST(HTTPStatistics, HistoryKeepsFiftyIdentitiesOldestFirst) {
  HTTPHistory_t history;
  HTTPTask_s task;
  for (uint32_t i = 1; i <= 50; ++i) {
    task.m_ResourceID = ResourceID_t(7, i);
    task.m_nExpectedSize = i;
    UpdateDownloadHistory(history, task, static_cast<float>(i));
  }
  ASSERT_EQ(history.size(), 50u);

  // A known identity is refreshed in place of being added and becomes the newest;
  // making room first still dropped the oldest.
  task.m_ResourceID = ResourceID_t(7, 10);
  task.m_nExpectedSize = 999;
  task.m_nResponseCode = 404;
  UpdateDownloadHistory(history, task, 60.0f);
  ASSERT_EQ(history.size(), 49u);
  EXPECT_EQ(history.front().m_nInstance, 2u);
  EXPECT_EQ(history.back().m_nInstance, 10u);
  EXPECT_EQ(history.back().m_nSize, 999u);
  EXPECT_EQ(history.back().m_nResponseCode, 404u);
  // The start time of the first entry, 10, survives the refresh, and the duration runs from there:
  // 60 - 10.
  EXPECT_FLOAT_EQ(history.back().m_fStartTime, 10.0f);
  EXPECT_FLOAT_EQ(history.back().m_fDuration, 50.0f);

  // New identities fill up to fifty, then push the oldest out.
  task.m_ResourceID = ResourceID_t(8, 1);
  UpdateDownloadHistory(history, task, 61.0f);
  // The refresh left 49 entries, so this one fits without pushing any out; the next one drops
  // instance 2.
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().m_nInstance, 2u);
  task.m_ResourceID = ResourceID_t(8, 2);
  UpdateDownloadHistory(history, task, 62.0f);
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().m_nInstance, 3u);
  EXPECT_EQ(history.back().m_nType, 8u);
  EXPECT_EQ(history.back().m_nInstance, 2u);
  EXPECT_FLOAT_EQ(history.back().m_fStartTime, 62.0f);
  EXPECT_FLOAT_EQ(history.back().m_fDuration, 0.0f);

  // Identities match on type and instance only; the key rides along.
  HTTPHistory_t small;
  HTTPTask_s keyed;
  keyed.m_ResourceID = ResourceID_t(1, 1);
  keyed.m_ResourceID.m_anKey[2] = 5;
  UpdateDownloadHistory(small, keyed, 1.0f);
  keyed.m_ResourceID.m_anKey[2] = 6;
  UpdateDownloadHistory(small, keyed, 2.0f);
  ASSERT_EQ(small.size(), 1u);
  // The refreshed entry keeps the key it was first stored with, not the 6 of the second call.
  EXPECT_EQ(small.front().m_anKey[2], 5u);
}
