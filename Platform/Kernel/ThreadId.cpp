/*
 * Wraps pthreads, futexes and the per-thread files in /proc behind plain integer ids, handles and
 * slots. The calling thread's id is fetched once and cached in a thread-local variable, which a
 * fork handler clears in the child. SetThreadName uses that id to tell the calling thread, named
 * through pthreads, from others, named through /proc.
 */
#include "Platform/Kernel/ThreadId.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

static_assert(sizeof(pthread_t) <= sizeof(vkKernel_n::ThreadHandle_t), "a thread handle holds a pthread_t");

namespace vkKernel_n {
namespace {

// Zero-initialised, so reading it needs no guard and is safe in a signal handler.
thread_local ThreadId_t t_nThreadId = 0;

// The child of fork has the forking thread's variables but a new id.
void ForgetThreadIdInChild() { t_nThreadId = 0; }
// The handler runs in the child before fork returns there, so code after the fork does not see the
// parent's id.
const int s_nAtForkRegistered = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);

}  // namespace

// A cached 0 means not fetched yet. A signal handler that interrupts between the test and the
// store writes the same id, so the order does not matter.
ThreadId_t CurrentThreadId() {
  (void)s_nAtForkRegistered;
  ThreadId_t id = t_nThreadId;
  if (id == 0) {
    id = static_cast<ThreadId_t>(gettid());
    t_nThreadId = id;
  }
  return id;
}

int StartDetachedThread(ThreadEntry_t entry, void* arg, ThreadHandle_t* o_pHandle) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle{};
  if (rc == 0) rc = pthread_create(&handle, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  // The new thread may run, or even end, before this store, so `entry` must not rely on the handle
  // being there.
  if (rc == 0 && o_pHandle != nullptr) *o_pHandle = static_cast<ThreadHandle_t>(handle);
  return rc;
}

int SetCurrentThreadName(const char* name) {
  if (name == nullptr) return EINVAL;
  // Room for 15 bytes and the terminator; pthread_setname_np refuses a longer name with ERANGE
  // instead of cutting it.
  char shortName[16];
  size_t n = 0;
  while (n < sizeof shortName - 1 && name[n] != '\0') {
    shortName[n] = name[n];
    ++n;
  }
  shortName[n] = '\0';
  return pthread_setname_np(pthread_self(), shortName);
}

int SetThreadName(ThreadId_t id, const char* name) {
  if (name == nullptr || id <= 0) return EINVAL;
  if (id == CurrentThreadId()) return SetCurrentThreadName(name);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(id));
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  // The directory lists only this process's threads, so an ended or foreign id gives ENOENT here.
  if (fd < 0) return errno;
  const size_t length = strnlen(name, 15);
  int rc = 0;
  if (write(fd, name, length) != static_cast<ssize_t>(length)) rc = errno != 0 ? errno : EIO;
  close(fd);
  return rc;
}

int GetCurrentThreadStack(uintptr_t* o_pLow, uintptr_t* o_pHigh) {
  pthread_attr_t attr;
  int rc = pthread_getattr_np(pthread_self(), &attr);
  if (rc != 0) return rc;
  void* address = nullptr;
  size_t size = 0;
  rc = pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  *o_pLow = reinterpret_cast<uintptr_t>(address);
  *o_pHigh = *o_pLow + size;
  return 0;
}

int ThreadSlotCreate(int32_t* o_pSlot) {
  pthread_key_t key;
  // Without a destructor, a value still set when its thread ends is not freed; its owner has to do
  // that.
  const int rc = pthread_key_create(&key, nullptr);
  if (rc == 0) *o_pSlot = static_cast<int32_t>(key);
  return rc;
}

int ThreadSlotSet(int32_t slot, void* value) {
  if (slot < 0) return EINVAL;
  return pthread_setspecific(static_cast<pthread_key_t>(slot), value);
}

void* ThreadSlotGet(int32_t slot) {
  return slot >= 0 ? pthread_getspecific(static_cast<pthread_key_t>(slot)) : nullptr;
}

void ThreadSlotDelete(int32_t slot) {
  if (slot >= 0) pthread_key_delete(static_cast<pthread_key_t>(slot));
}

void YieldThread() { sched_yield(); }

void SleepMilliseconds(uint32_t milliseconds) {
  // 2500 ms become 2 s and 500000000 ns, as nanosleep takes less than a full second of
  // nanoseconds. An interrupted call writes the remaining time back to `ts`, so the loop does not
  // start over.
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void WaitOnAddress(const uint32_t* word, uint32_t expected) {
  // The kernel compares the word and queues the thread as one step, so a change and wake just
  // before the sleep are not lost. There is no timeout.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void WakeOnAddress(const uint32_t* word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace vkKernel_n
