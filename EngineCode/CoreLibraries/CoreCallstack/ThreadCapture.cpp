#include "CoreCallstack/ThreadCapture.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "CoreCallstack/Callstack.h"

namespace vkCallstack_n {
namespace {

static_assert(sizeof(unw_context_t) >= sizeof(ucontext_t), "libunwind's local context is the ucontext");

enum CaptureState_e : int {
  e_Idle = 0,
  e_Requested = 1,  // signal sent, not yet taken by the thread
  e_Taken = 2,      // the handler is capturing
  e_Done = 3,       // the capture is written
};

// The one capture in flight. Written by the handler between taking the request
// and posting `done`; read by the requester after `done`.
struct Capture_t {
  std::atomic<int> state{e_Idle};
  std::atomic<pid_t> target{0};
  ucontext_t context;
  uintptr_t frames[k_MaxFrames];
  int maximum = 0;
  int count = 0;
  sem_t done;
};

Capture_t s_Capture;
constinit std::mutex s_CaptureLock;  // one capture at a time
bool s_HandlerInstalled = false;
std::atomic<int> s_TimeoutMs{k_ThreadCaptureTimeoutMs};

int CaptureSignal() { return SIGRTMIN + 4; }

// Copies a context; the floating-point state moves into the copy itself, since
// the source's may lie in a signal frame that is gone afterwards.
void CopyContext(ucontext_t& to, const ucontext_t& from) {
  memcpy(&to, &from, sizeof(ucontext_t));
  if (from.uc_mcontext.fpregs != nullptr) memcpy(&to.__fpregs_mem, from.uc_mcontext.fpregs, sizeof(to.__fpregs_mem));
  to.uc_mcontext.fpregs = &to.__fpregs_mem;
}

void CaptureHandler(int, siginfo_t* info, void* rawContext) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid() &&
      s_Capture.target.load(std::memory_order_acquire) == vkKernel_n::CurrentThreadId()) {
    int expected = e_Requested;
    if (s_Capture.state.compare_exchange_strong(expected, e_Taken, std::memory_order_acq_rel)) {
      CopyContext(s_Capture.context, *static_cast<const ucontext_t*>(rawContext));
      s_Capture.count =
          WalkContext(*static_cast<const ucontext_t*>(rawContext), true, s_Capture.frames, s_Capture.maximum);
      s_Capture.state.store(e_Done, std::memory_order_release);
      sem_post(&s_Capture.done);
    }
  }
  errno = savedErrno;
}

constexpr int k_ResendMs = 100;

void AddMilliseconds(timespec& t, int milliseconds) {
  t.tv_sec += milliseconds / 1000;
  t.tv_nsec += (milliseconds % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
}

const timespec* Earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec) ? &a : &b;
}

bool InstallHandler() {
  if (s_HandlerInstalled) return true;
  if (sem_init(&s_Capture.done, 0, 0) != 0) return false;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = CaptureHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(CaptureSignal(), &action, nullptr) != 0) {
    sem_destroy(&s_Capture.done);
    return false;
  }
  s_HandlerInstalled = true;
  return true;
}

}  // namespace

void SetThreadCaptureTimeoutForTests(int milliseconds) {
  s_TimeoutMs.store(milliseconds > 0 ? milliseconds : k_ThreadCaptureTimeoutMs, std::memory_order_relaxed);
}

int WalkContext(const ucontext_t& context, bool signalFrame, uintptr_t* out, int maximum) {
  if (out == nullptr || maximum <= 0) return 0;
  unw_context_t copy;
  memcpy(&copy, &context, sizeof(ucontext_t));
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, &copy, signalFrame ? UNW_INIT_SIGNAL_FRAME : 0) != 0) return 0;
  int count = 0;
  do {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    out[count++] = static_cast<uintptr_t>(ip);
  } while (count < maximum && unw_step(&cursor) > 0);
  return count;
}

int CaptureThreadFrames(vkKernel_n::ThreadId_t tid, uintptr_t* out, int maximum, ucontext_t* contextOut) {
  if (tid <= 0 || out == nullptr || maximum <= 0) return -1;
  if (maximum > k_MaxFrames) maximum = k_MaxFrames;
  std::lock_guard<std::mutex> guard(s_CaptureLock);
  if (!InstallHandler()) return -1;

  s_Capture.maximum = maximum;
  s_Capture.count = 0;
  s_Capture.target.store(tid, std::memory_order_release);
  s_Capture.state.store(e_Requested, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, CaptureSignal()) != 0) {
    s_Capture.state.store(e_Idle, std::memory_order_release);
    s_Capture.target.store(0, std::memory_order_release);
    return -1;
  }

  const int timeoutMs = s_TimeoutMs.load(std::memory_order_relaxed);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec deadline = now;
  AddMilliseconds(deadline, timeoutMs);
  // The signal is sent again while it is not taken: a runtime that defers signals
  // (ThreadSanitizer) can drop one. A late copy finds the request gone and does nothing.
  timespec resend = now;
  AddMilliseconds(resend, k_ResendMs);
  while (sem_clockwait(&s_Capture.done, CLOCK_MONOTONIC, Earlier(resend, deadline)) != 0) {
    if (errno == EINTR) continue;
    if (Earlier(resend, deadline) == &resend) {
      if (s_Capture.state.load(std::memory_order_acquire) == e_Requested)
        syscall(SYS_tgkill, getpid(), tid, CaptureSignal());
      AddMilliseconds(resend, k_ResendMs);
      continue;
    }
    // Timed out: withdraw the request unless the handler has just taken it.
    int expected = e_Requested;
    if (s_Capture.state.compare_exchange_strong(expected, e_Idle, std::memory_order_acq_rel)) {
      s_Capture.target.store(0, std::memory_order_release);
      return -1;
    }
    while (sem_wait(&s_Capture.done) != 0 && errno == EINTR) {
    }
    break;
  }

  while (s_Capture.state.load(std::memory_order_acquire) != e_Done) {
  }
  const int count = s_Capture.count;
  memcpy(out, s_Capture.frames, sizeof(uintptr_t) * static_cast<size_t>(count));
  if (contextOut != nullptr) CopyContext(*contextOut, s_Capture.context);
  s_Capture.target.store(0, std::memory_order_release);
  s_Capture.state.store(e_Idle, std::memory_order_release);
  return count;
}

}  // namespace vkCallstack_n
