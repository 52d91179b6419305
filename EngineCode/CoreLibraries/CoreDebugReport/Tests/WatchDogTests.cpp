#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BugReportDocument.h"
#include "CoreCallstack/Callstack.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreDebugReport/WatchDog.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

std::atomic<bool> g_ReleaseSilent{false};
std::atomic<uint32_t> g_SilentHandle{0};

// A component that registers and then never checks in.
__attribute__((noinline)) void WatchDogTestSilentComponent() {
  g_SilentHandle = WatchDogRegister("SilentComponent");
  while (!g_ReleaseSilent.load()) usleep(1000);
  asm volatile("" ::: "memory");
}

namespace {

using testsupport::DecodeBase64;
using testsupport::ElementData;

// Fake calendar clock (microseconds): every read by the watchdog's thread moves it
// on by g_Step seconds; reads by other threads (log stamps) leave it alone.
std::atomic<uint64_t> g_Clock{1000};
std::atomic<uint64_t> g_Step{5};
std::atomic<int> g_Reads{0};
int64_t FakeClock() {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  if (std::string(name) != "WatchDog") return static_cast<int64_t>(g_Clock.load()) * 1000000;
  g_Reads.fetch_add(1);
  return static_cast<int64_t>(g_Clock.fetch_add(g_Step.load())) * 1000000;
}

std::mutex g_HookLock;
std::vector<std::string> g_Reports;
void RecordReport(HTTPSubmit_c* report) {
  std::lock_guard<std::mutex> lock(g_HookLock);
  g_Reports.push_back(report->GetDocument());
}
size_t ReportCount() {
  std::lock_guard<std::mutex> lock(g_HookLock);
  return g_Reports.size();
}

std::string g_DumpPath;
const char* DumpName() { return g_DumpPath.c_str(); }

int CountLines(testsupport::RecordingPrintBackend_c& log, const std::string& needle) {
  int n = 0;
  for (const auto& call : log.Calls())
    if (call.type == "WatchDog" && call.text.find(needle) != std::string::npos) ++n;
  return n;
}

// Polls (at most a few seconds of real time, normally milliseconds) until `done`.
template <typename F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(500);
  }
  return true;
}

class WatchDogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vkCallstack_n::EnsureDbgHelp();
    ResetWatchDogSettings();
    ResetBugReportSettings();  // no host: reports are not sent anywhere
    g_Clock = 1000;
    g_Step = 5;
    g_Reads = 0;
    g_ReleaseSilent = false;
    g_SilentHandle = 0;
    {
      std::lock_guard<std::mutex> lock(g_HookLock);
      g_Reports.clear();
    }
    g_DumpPath = (m_Dir.Path() / "MiniDump.dmp").string();
    SetMiniDumpNameCallback(&DumpName);
    SetWatchDogCycleForTests(1);
    vkKernel_n::SetCalendarClockForTests(&FakeClock);
    SetStuckReportHook(&RecordReport);
  }
  void TearDown() override {
    DestroyWatchDog();
    ResetWatchDogSettings();
    vkKernel_n::SetCalendarClockForTests(nullptr);
    SetMiniDumpNameCallback(nullptr);
  }
  // Lets the watchdog run `cycles` more checks.
  void RunCycles(int cycles) {
    const int target = g_Reads.load() + cycles;
    ASSERT_TRUE(WaitFor([&] { return g_Reads.load() >= target; }));
  }

  testsupport::TempDir_c m_Dir;
};

TEST_F(WatchDogTest, CallsDoNothingWithoutAWatchDog) {
  EXPECT_EQ(WatchDogRegister("Nobody"), 0u);
  WatchDogPulse(1);
  WatchDogResetAll();
  DestroyWatchDog();
  DestroyWatchDog();
  EXPECT_EQ(g_Reads.load(), 0);
}

TEST_F(WatchDogTest, CreateRegisterDestroyAndCreateAgain) {
  ASSERT_TRUE(CreateWatchDog());
  EXPECT_EQ(WatchDogRegister("First"), 1u);
  EXPECT_EQ(WatchDogRegister("Second"), 2u);
  RunCycles(3);
  DestroyWatchDog();
  // Destroying drops the components: the calls are inert again and a new
  // watchdog starts with an empty list.
  EXPECT_EQ(WatchDogRegister("Late"), 0u);
  ASSERT_TRUE(CreateWatchDog());
  EXPECT_EQ(WatchDogRegister("Again"), 1u);
  DestroyWatchDog();
}

TEST_F(WatchDogTest, SecondCreateAssertsAndKeepsTheFirst) {
  testsupport::AssertRecorder_c asserts;
  ASSERT_TRUE(CreateWatchDog());
  EXPECT_EQ(WatchDogRegister("Kept"), 1u);
  EXPECT_FALSE(CreateWatchDog());
  ASSERT_EQ(asserts.Calls().size(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "!s_pDog");
  EXPECT_EQ(asserts.Calls()[0].line, 91);
  EXPECT_EQ(WatchDogRegister("Next"), 2u);
}

TEST_F(WatchDogTest, ComponentThatChecksInStaysQuiet) {
  testsupport::RecordingPrintBackend_c log;
  g_Step = 2;  // 150 checks without a pulse would be needed for an alarm
  ASSERT_TRUE(CreateWatchDog());
  std::atomic<bool> stop{false};
  std::thread component([&] {
    const uint32_t handle = WatchDogRegister("Busy");
    while (!stop.load()) {
      WatchDogPulse(handle);
      usleep(200);
    }
  });
  RunCycles(200);
  stop = true;
  component.join();
  DestroyWatchDog();
  EXPECT_EQ(CountLines(log, "Alarm!"), 0);
  EXPECT_EQ(ReportCount(), 0u);
}

TEST_F(WatchDogTest, SilentComponentRaisesOneAlarmWithItsStack) {
  testsupport::RecordingPrintBackend_c log;
  ASSERT_TRUE(CreateWatchDog());
  std::thread silent(WatchDogTestSilentComponent);
  ASSERT_TRUE(WaitFor([] { return g_SilentHandle.load() != 0; }));
  // Out-of-range handles change nothing.
  WatchDogPulse(0);
  WatchDogPulse(g_SilentHandle.load() + 1);
  ASSERT_TRUE(WaitFor([] { return ReportCount() > 0; }));
  // The watchdog thread ends after its report: the clock is no longer read.
  int reads = g_Reads.load();
  ASSERT_TRUE(WaitFor([&] {
    usleep(20000);
    const int now = g_Reads.load();
    const bool still = now == reads;
    reads = now;
    return still;
  }));
  g_ReleaseSilent = true;
  silent.join();
  DestroyWatchDog();

  EXPECT_EQ(ReportCount(), 1u);
  // Without a report host the report is dropped unsent: no lookup, no send.
  for (const auto& call : log.Calls()) EXPECT_NE(call.type, "BugReport") << call.text;
  EXPECT_EQ(CountLines(log, "SilentComponent: Alarm! No contact for "), 1);
  EXPECT_GE(CountLines(log, "SilentComponent: No contact for "), 1);
  const std::string doc = g_Reports[0];
  EXPECT_NE(doc.find("ClientDeadlock"), std::string::npos);
  EXPECT_NE(doc.find("MiniDump.dmp"), std::string::npos);
  const std::string stack = DecodeBase64(ElementData(doc, "Callstack.txt"));
  EXPECT_NE(stack.find("WatchDogTestSilentComponent"), std::string::npos) << stack;
  EXPECT_LE(stack.size(), 10000u);
  EXPECT_FALSE(DecodeBase64(ElementData(doc, "RawCallstack.txt")).empty());
  EXPECT_EQ(testsupport::ReadFile(g_DumpPath).substr(0, 4), "MDMP");
}

TEST_F(WatchDogTest, WarningsAtMostEveryThirtySeconds) {
  testsupport::RecordingPrintBackend_c log;
  SetStuckReportHook(nullptr);
  ASSERT_TRUE(CreateWatchDog());
  std::atomic<bool> stop{false};
  std::thread component([&] {
    WatchDogRegister("Quiet");
    while (!stop.load()) usleep(1000);
  });
  ASSERT_TRUE(WaitFor([&] { return CountLines(log, "Quiet: No contact for ") > 0; }));
  // 5 seconds per check, stuck after 300: warned at 5 s, then after more than 30 s each time.
  RunCycles(20);
  DestroyWatchDog();
  stop = true;
  component.join();
  std::vector<std::string> warned;
  for (const auto& call : log.Calls())
    if (call.text.find("Quiet: No contact for ") == 0) warned.push_back(call.text);
  ASSERT_GE(warned.size(), 3u);
  EXPECT_EQ(warned[0], "Quiet: No contact for 5 seconds ++\n");
  EXPECT_EQ(warned[1], "Quiet: No contact for 40 seconds ++\n");
  EXPECT_EQ(warned[2], "Quiet: No contact for 75 seconds ++\n");
}

TEST_F(WatchDogTest, BlockingCallFreezesAndStarvationSkipsChecks) {
  testsupport::RecordingPrintBackend_c log;
  MarkBlockingCall(true);
  ASSERT_TRUE(CreateWatchDog());
  std::atomic<bool> stop{false};
  std::thread component([&] {
    WatchDogRegister("Frozen");
    while (!stop.load()) usleep(1000);
  });
  RunCycles(100);  // 500 fake seconds
  EXPECT_EQ(CountLines(log, "Frozen:"), 0);
  g_Step = 11;  // every cycle from here on looks starved
  RunCycles(2);
  MarkBlockingCall(false);
  RunCycles(30);
  EXPECT_EQ(CountLines(log, "Frozen:"), 0);
  EXPECT_GE(CountLines(log, "Too long since last pulse check: 11 seconds > 5 seconds. Thread starvation!\n"), 1);
  stop = true;
  component.join();
  DestroyWatchDog();
  EXPECT_EQ(ReportCount(), 0u);
}

using WatchDogDeathTest = WatchDogTest;

// A component whose thread is gone cannot be reported: the process ends with 12.
TEST_F(WatchDogDeathTest, UnreportableComponentEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CreateWatchDog();
        std::thread gone([] { WatchDogRegister("Gone"); });
        gone.join();
        for (;;) usleep(1000);
      },
      ::testing::ExitedWithCode(12), "");
}

}  // namespace
