/*
 * Each test drives a local pump on its default headless backend, with posts from other threads or
 * signals raised in the process. PeekEvent is called until it returns false, and the order and
 * codes it hands out are compared with what went in. The signal test also has to put the process's
 * handlers back before its pump goes away.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Window/MessagePump.h"

using namespace vkWindow_n;

namespace {

WindowEvent_s Event(WindowEventType_e eType, int32_t nCode) {
  WindowEvent_s e;
  e.m_eType = eType;
  e.m_nCode = nCode;
  return e;
}

}  // namespace

TEST(MessagePumpTest, QueuedEventsComeFirstThenTheQuitOnce) {
  MessagePump_c pump;
  EXPECT_TRUE(pump.GetBackend().IsHeadless());
  pump.PostQuit(3);
  pump.PostQuit(5);  // the later code wins
  std::thread([&] {
    for (int i = 0; i < 3; ++i) pump.PostEvent(Event(e_WindowEventUser, i));
  }).join();
  std::vector<int32_t> seen;
  WindowEvent_s e;
  while (pump.PeekEvent(e)) {
    if (e.m_eType == e_WindowEventQuit) {
      // Quit codes go in negated, so one vector shows both kinds of event and their order: user
      // codes 0, 1, 2, then quit 5 as -5.
      seen.push_back(-e.m_nCode);
    } else {
      EXPECT_EQ(e.m_eType, e_WindowEventUser);
      seen.push_back(e.m_nCode);
    }
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, -5}));
  EXPECT_FALSE(pump.IsQuitPending());
  EXPECT_FALSE(pump.Wait(0));
}

TEST(MessagePumpTest, AQuitFromAnotherThreadWakesTheWait) {
  MessagePump_c pump;
  EXPECT_FALSE(pump.Wait(1));  // nothing: times out
  const auto start = std::chrono::steady_clock::now();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pump.PostQuit(0);
  });
  // The 30 seconds are only a ceiling; the post after about 20 ms should end the wait.
  EXPECT_TRUE(pump.Wait(30000));
  poster.join();
  // Woken by the request, long before the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  WindowEvent_s e;
  ASSERT_TRUE(pump.PeekEvent(e));
  EXPECT_EQ(e.m_eType, e_WindowEventQuit);
  pump.Clear();
}

TEST(MessagePumpTest, TerminationSignalsBecomeCloseRequests) {
  MessagePump_c pump;
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
  ASSERT_EQ(pump.InstallTerminationSignals(), 0);
  // raise returns after the handler has run, so both signals are recorded, in this order, before
  // the wait begins.
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_TRUE(pump.Wait(30000));
  std::vector<int32_t> codes;
  WindowEvent_s e;
  while (pump.PeekEvent(e)) {
    EXPECT_EQ(e.m_eType, e_WindowEventClose);
    EXPECT_EQ(e.m_nWindow, 0u);
    codes.push_back(e.m_nCode);
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{SIGTERM, SIGINT}));
  pump.RemoveTerminationSignals();
  struct sigaction after = {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}
