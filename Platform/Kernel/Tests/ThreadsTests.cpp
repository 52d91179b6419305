#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "Platform/Kernel/ErrorText.h"
#include "Platform/Kernel/ThreadId.h"
#include "Platform/Kernel/Threads.h"

using namespace vkKernel_n;

TEST(Threads, AJoinableThreadRunsItsBodyOnceAndIsJoinedByItsOwner) {
  std::atomic<int> runs{0};
  ThreadId_t ranOn = 0;
  {
    JoinableThread_c thread;
    EXPECT_FALSE(thread.Joinable());
    thread.Join();  // nothing started: returns at once
    ASSERT_EQ(thread.Start([&] {
      ranOn = CurrentThreadId();
      ++runs;
    }),
              0);
    EXPECT_EQ(thread.Start([&] { ++runs; }), EBUSY);
    thread.Join();
    EXPECT_FALSE(thread.Joinable());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(ranOn, CurrentThreadId());
  }
  // One left unjoined is joined when it goes.
  {
    JoinableThread_c thread;
    ASSERT_EQ(thread.Start([&] { ++runs; }), 0);
  }
  EXPECT_EQ(runs.load(), 2);
}

TEST(Threads, ADetachedThreadRunsItsBody) {
  // Shared: the thread may still wake the word after the test has seen it change.
  auto done = std::make_shared<std::atomic<uint32_t>>(0);
  const auto* word = reinterpret_cast<const uint32_t*>(done.get());
  ASSERT_EQ(StartDetachedThread([done, word] {
              *done = 1;
              WakeOnAddress(word, 1);
            }),
            0);
  // Each wait ends at the thread's wake, or at once once the word changed.
  for (int i = 0; i < 1000 && done->load() == 0; ++i) WaitOnAddress(word, 0);
  EXPECT_EQ(done->load(), 1u);
}

TEST(Threads, ProcessorCountAndErrorTexts) {
  EXPECT_GE(ProcessorCount(), 1u);
  EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
  EXPECT_NE(ErrorText(-12345).find("12345"), std::string::npos);
}
