/*
 * Checks how byte counts are formatted and what a NetworkStatusWriter puts in its status file.
 * Times are passed in by hand through At, so intervals are exact and no test has to wait. The
 * second test is one sequence on a single writer: a first write that notes its time, a listing, a
 * write that comes too soon, a second listing and a clearing of the counters. Each step builds on
 * the counters and times left by the ones before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "CoreNet/NetStatistics.h"
#include "TestSupport/TempDir.h"

namespace {

using Stat = net::StatisticsInterface;

ElapsedLocalTime_t At(int64_t seconds, int32_t microseconds = 0) {
  ElapsedLocalTime_t t;
  t.m_nSeconds = seconds;
  t.m_nMicroseconds = microseconds;
  return t;
}

TEST(NetStatisticsTest, FormatByteCount) {
  // 1024 still prints as bytes and 1025 moves up a unit. Fractions are dropped, so 2000000 gives
  // 1mb, and gb is the largest unit, so 5 << 40 gives 5120gb.
  struct Case_s {
    uint64_t value;
    bool scale;
    const char* text;
  } const cases[] = {
      {0, true, "0b"},
      {1024, true, "1024b"},
      {1025, true, "1kb"},
      {2000000, true, "1mb"},
      {5000, false, "5000b"},
      {uint64_t(3) << 30, true, "3gb"},
      {uint64_t(5) << 40, true, "5120gb"},
  };
  for (const Case_s& c : cases) EXPECT_STREQ(net::FormatByteCount(c.value, c.scale).GetCString(), c.text) << c.value;
}

TEST(NetStatisticsTest, StatusFileListsRatesSinceThePreviousWrite) {
  testsupport::TempDir_c dir;
  const std::string file = dir.File("status-net.txt");
  // The global totals checked below must start from zero.
  Stat::ClearCounters();
  Stat busy;
  busy.SetName("res");
  busy.SetId(3);
  busy.Add(Stat::e_BytesSent, 100);  // before registering: in the snapshot, not in the rates
  busy.Register();
  Stat idle;
  // A client value of 0 makes the line start with Server instead of Client.
  idle.SetClient(0);
  idle.SetName("idle");
  idle.Register();
  Stat gone;
  gone.SetName("gone");
  gone.Register();
  gone.Unregister();

  net::NetworkStatusWriter writer;
  testsupport::WriteFile(file, "old contents");
  EXPECT_FALSE(writer.Write(At(100), file.c_str()));
  EXPECT_EQ(testsupport::ReadFile(file), "") << "the first write only notes its time";

  busy.Add(Stat::e_MessagesSent, 20);
  busy.Add(Stat::e_MessagesReceived, 6);
  busy.Add(Stat::e_BytesSent, 4100);
  busy.Add(Stat::e_BytesReceived, 8192);
  // The rate shown is that of the measured bytes: 2050 over 2 seconds is 1025, printed as 1kb/s.
  // Its ratio is 2050 of 4100, 50%; the total also holds the earlier 100, so 2050 of 4200 gives
  // 48%.
  busy.Add(Stat::e_BytesSentMeasured, 2050);
  busy.Add(Stat::e_BytesReceivedMeasured, 2048);
  busy.Add(Stat::e_HandlerCountA, 6);
  busy.Add(Stat::e_HandlerCountB, 7);
  EXPECT_TRUE(writer.Write(At(102), file.c_str()));
  const std::string text = testsupport::ReadFile(file);
  const std::string global = "Global Send: " + std::to_string(net::GetTotalBytesSent()) +
                             "b Recv: " + std::to_string(net::GetTotalBytesReceived()) +
                             "b, buffers: " + std::to_string(net::GetLiveBufferCount()) + "\n";
  EXPECT_EQ(text.substr(0, global.size()), global);
  // Over 2 seconds: rates are half the change.
  EXPECT_NE(text.find("Client:res:3 - Send: 1kb/s (cmp: 50%), Tot: 4200b/2050b (cmp: 48%) "
                      "Recv: 1024b/s (cmp: 25%) Tot: 8192b/2048b (cmp: 25%) Msg/s: 10/3 Handler: 7(6)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Server:idle:0 - Send: 0b/s (cmp: 0%), Tot: 0b/0b (cmp: 0%) "
                      "Recv: 0b/s (cmp: 0%) Tot: 0b/0b (cmp: 0%) Msg/s: 0/0 Handler: 0(0)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("gone"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  net::GlobalStatistics_t stats;
  net::GetGlobalStatistics(stats);
  EXPECT_EQ(stats.m_anTotals[Stat::e_BytesSent], 4200u);
  EXPECT_EQ(stats.m_anTotals[Stat::e_HandlerCountB], 7u);
  EXPECT_EQ(stats.m_nBytesSentPerSecond, 1025u);
  EXPECT_EQ(stats.m_nBytesReceivedPerSecond, 1024u);
  EXPECT_EQ(stats.m_nMessagesSentPerSecond, 10u);
  EXPECT_EQ(stats.m_nMessagesReceivedPerSecond, 3u);

  // Less than a whole second later: the file is emptied, nothing listed.
  EXPECT_FALSE(writer.Write(At(102, 900000), file.c_str()));
  EXPECT_EQ(testsupport::ReadFile(file), "");
  // The rates run from the last listing, with milliseconds counted.
  busy.Add(Stat::e_MessagesSent, 25);
  // From 102 to 104.5 is 2.5 seconds, so 25 messages give 10 per second; counting from the emptied
  // write at 102.9 would give 15.
  EXPECT_TRUE(writer.Write(At(104, 500000), file.c_str()));
  EXPECT_NE(testsupport::ReadFile(file).find("Msg/s: 10/0 "), std::string::npos);

  Stat::ClearCounters();
  net::GetGlobalStatistics(stats);
  EXPECT_EQ(stats.m_anTotals[Stat::e_BytesSent], 0u);
  EXPECT_EQ(stats.m_nMessagesSentPerSecond, 0u);
}

}  // namespace
