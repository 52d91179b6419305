/*
 * Checks thread ids, starts, slots, names, futex waits and debugger detection against what the
 * kernel and pthreads report themselves. Forked children pass their result back as an exit status,
 * because a failed expectation inside a child would not reach the parent's test run. Where a
 * thread cannot be joined or watched directly, the tests poll with a bounded number of short
 * sleeps.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Kernel/Debugger.h"
#include "Platform/Kernel/ThreadId.h"

using namespace vkKernel_n;

TEST(ThreadId, IsTheKernelIdPerThreadAndRenewedInAForkedChild) {
  // This call before the fork matters: it fills the cached id, which the child would inherit if
  // the fork handler did not clear it.
  const ThreadId_t main = CurrentThreadId();
  EXPECT_EQ(main, static_cast<ThreadId_t>(gettid()));
  ThreadId_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0);
  EXPECT_NE(other, main);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and the flushing of buffers copied from the parent.
  if (child == 0) _exit(CurrentThreadId() == static_cast<ThreadId_t>(gettid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's id";
}

namespace {
std::atomic<int> s_nRan{0};
void* CountRun(void* arg) {
  s_nRan.fetch_add(*static_cast<int*>(arg));
  return nullptr;
}
}  // namespace

TEST(ThreadId, DetachedStartRunsTheEntry) {
  int step = 2;
  ThreadHandle_t handle = 0;
  ASSERT_EQ(StartDetachedThread(&CountRun, &step, &handle), 0);
  EXPECT_NE(handle, 0u);
  for (int i = 0; i < 500 && s_nRan.load() == 0; ++i) SleepMilliseconds(2);
  // The entry adds the pointed-to 2, so this total shows that the argument arrived as well.
  EXPECT_EQ(s_nRan.load(), 2);
}

TEST(ThreadId, SlotsAndStackBounds) {
  int32_t slot = -1;
  ASSERT_EQ(ThreadSlotCreate(&slot), 0);
  int value = 0;
  EXPECT_EQ(ThreadSlotGet(slot), nullptr);
  EXPECT_EQ(ThreadSlotSet(slot, &value), 0);
  EXPECT_EQ(ThreadSlotGet(slot), &value);
  std::thread([&] { EXPECT_EQ(ThreadSlotGet(slot), nullptr); }).join();
  ThreadSlotDelete(slot);
  EXPECT_EQ(ThreadSlotSet(-1, &value), EINVAL);
  EXPECT_EQ(ThreadSlotGet(-1), nullptr);

  uintptr_t low = 0, high = 0;
  ASSERT_EQ(GetCurrentThreadStack(&low, &high), 0);
  const uintptr_t here = reinterpret_cast<uintptr_t>(&low);
  EXPECT_LT(low, here);
  EXPECT_LT(here, high);
}

TEST(ThreadId, NameIsCutTo15Bytes) {
  std::thread([] {
    ASSERT_EQ(SetCurrentThreadName("AVeryLongThreadNameIndeed"), 0);
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "AVeryLongThread");
    EXPECT_EQ(SetCurrentThreadName(nullptr), EINVAL);
  }).join();
}

// Another thread is named through its id, cut like the calling thread's name;
// an id that names no thread of ours is refused.
TEST(ThreadId, NamesAnotherThreadById) {
  std::atomic<ThreadId_t> id{0};
  std::atomic<bool> named{false};
  std::thread other([&] {
    // Publishes the id, then stays alive until the name is set, since a thread's /proc entry goes
    // away with it.
    id = CurrentThreadId();
    while (!named) YieldThread();
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "AnotherLongName");
  });
  while (id == 0) YieldThread();
  EXPECT_EQ(SetThreadName(id, "AnotherLongNameStill"), 0);
  named = true;
  other.join();
  EXPECT_EQ(SetThreadName(id, "gone"), ENOENT);
  EXPECT_EQ(SetThreadName(id, nullptr), EINVAL);
}

TEST(Debugger, SeesATracer) {
  // The child asks its parent (this test) to trace it, as a debugger would.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status 2 means tracing was refused, 1 that the tracer was not seen, 0 success. No
    // signal or exec follows the request, so the traced child runs to its exit without stopping.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    _exit(IsDebuggerAttached() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadId, WaitOnAddressSleepsUntilAWake) {
  uint32_t word = 1;
  WaitOnAddress(&word, 2);  // holds another value: no wait
  WakeOnAddress(&word, 1);  // no waiter: returns at once
  // Static: a waiter that no wake reaches is left behind, asleep on these.
  static std::atomic<uint32_t> shared{0};
  static std::atomic<ThreadId_t> waiterId{0};
  static std::atomic<int> returns{0};
  std::thread waiter([] {
    waiterId = CurrentThreadId();
    while (shared.load() == 0) {
      WaitOnAddress(reinterpret_cast<const uint32_t*>(&shared), 0);
      returns.fetch_add(1);
    }
  });
  // The waiter sleeps in the kernel (state S), not in a loop of returns.
  auto sleeping = [&] {
    if (waiterId.load() == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(waiterId.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name before the state is in parentheses and may itself hold spaces or
    // parentheses, so the last one counts: in "12 (a) b) S 1" it is at index 8 and the state at
    // 10.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  };
  for (int i = 0; i < 5000 && !sleeping(); ++i) SleepMilliseconds(2);
  EXPECT_TRUE(sleeping());
  // One return is tolerated because a wait may end spuriously; a busy loop would give far more.
  EXPECT_LE(returns.load(), 1);
  // The store has to come before the wake: a waiter woken while the word is still 0 would go back
  // to sleep.
  shared.store(1);
  WakeOnAddress(reinterpret_cast<const uint32_t*>(&shared), 1);
  for (int i = 0; i < 5000 && returns.load() == 0; ++i) SleepMilliseconds(2);
  EXPECT_GE(returns.load(), 1);
  // Joining a waiter that is still asleep would hang the whole test run.
  if (returns.load() == 0)
    waiter.detach();  // the wake did not reach it
  else
    waiter.join();
}
