// Preloaded into the update manager by its crash tests (LD_PRELOAD) to crash it
// the ways real crashes happen. VK_TEST_CRASH names the way; SIGUSR2 arms it:
//   double-free  the main thread frees a block twice; glibc aborts inside free()
//                with the arena's lock held
//   malloc-segv  the next allocation faults while it holds the allocator's lock,
//                and every later one waits for that lock (builds without
//                AddressSanitizer only: it owns the allocator there)
//   thread-segv  a thread other than the main one faults (the next poll() off
//                the main thread, the download thread's)
//   logging      three threads log at full rate; the main thread faults while
//                they do
//   x-lock       a thread takes the lock of the program's first X display and
//                keeps it; then the download thread faults
//   abort        the main thread calls abort()
//   fpe          the main thread divides an integer by zero
//   ill          the main thread runs an undefined instruction
// VK_TEST_PREPARE_SECONDS, when set, is the crash report's guard before the
// player is asked (SetCrashReportPrepareSecondsForTests), so a test can answer
// after it would have run out without waiting the product's 10 s.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

enum Mode_e { e_None, e_DoubleFree, e_MallocSegv, e_ThreadSegv, e_Logging, e_XLock, e_Abort, e_Fpe, e_Ill };

using Poll_t = int (*)(pollfd*, nfds_t, int);
using DbPrint_t = int32_t (*)(int32_t, const char*, const char*, ...);
Poll_t s_pPoll = nullptr;
DbPrint_t s_pDbPrint = nullptr;
Mode_e s_eMode = e_None;
std::atomic<bool> s_bArmed{false};
std::atomic<bool> s_bFired{false};
std::atomic<uint64_t> s_nLogged{0};
std::atomic<bool> s_bHeapBroken{false};
std::atomic<void*> s_pDisplay{nullptr};
std::atomic<bool> s_bDisplayLocked{false};

bool OnMainThread() { return gettid() == getpid(); }

// Once armed, true for the one call that makes the crash.
bool Fire() { return s_bArmed.load() && !s_bFired.exchange(true); }

[[noreturn]] void WaitForEver() {
  for (;;) pause();
}

void OnArm(int) { s_bArmed.store(true); }

void WaitUntilArmed() {
  while (!s_bArmed.load()) {
    const timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

void LogAtFullRate() {
  WaitUntilArmed();
  for (uint64_t n = 0;; ++n) {
    s_pDbPrint(5, "Flood", "flood line %llu\n", static_cast<unsigned long long>(n));
    s_nLogged.fetch_add(1);
  }
}

// Holds the display's lock from the arming on, for ever.
void HoldDisplayLock() {
  WaitUntilArmed();
  using Lock_t = void (*)(void*);
  const Lock_t lock = reinterpret_cast<Lock_t>(dlsym(RTLD_DEFAULT, "XLockDisplay"));
  if (lock == nullptr || s_pDisplay.load() == nullptr) return;
  lock(s_pDisplay.load());
  s_bDisplayLocked.store(true);
  WaitForEver();
}

__attribute__((constructor)) void Init() {
  s_pPoll = reinterpret_cast<Poll_t>(dlsym(RTLD_NEXT, "poll"));
  const char* mode = getenv("VK_TEST_CRASH");
  if (mode == nullptr) return;
  static const struct {
    const char* m_pName;
    Mode_e m_eMode;
  } k_Modes[] = {{"double-free", e_DoubleFree},
                 {"malloc-segv", e_MallocSegv},
                 {"thread-segv", e_ThreadSegv},
                 {"logging", e_Logging},
                 {"x-lock", e_XLock},
                 {"abort", e_Abort},
                 {"fpe", e_Fpe},
                 {"ill", e_Ill}};
  for (const auto& m : k_Modes)
    if (strcmp(mode, m.m_pName) == 0) s_eMode = m.m_eMode;
  struct sigaction arm;
  memset(&arm, 0, sizeof arm);
  arm.sa_handler = &OnArm;
  sigaction(SIGUSR2, &arm, nullptr);
  if (s_eMode == e_Logging) {
    s_pDbPrint = reinterpret_cast<DbPrint_t>(dlsym(RTLD_DEFAULT, "_Z7dbPrintiPKcS0_z"));
    for (int i = 0; i < 3 && s_pDbPrint != nullptr; ++i) std::thread(&LogAtFullRate).detach();
  }
  if (s_eMode == e_XLock) std::thread(&HoldDisplayLock).detach();
  if (const char* seconds = getenv("VK_TEST_PREPARE_SECONDS")) {
    using Set_t = void (*)(unsigned);
    const Set_t set = reinterpret_cast<Set_t>(dlsym(RTLD_DEFAULT, "_Z36SetCrashReportPrepareSecondsForTestsj"));
    if (set != nullptr) set(static_cast<unsigned>(strtoul(seconds, nullptr, 10)));
  }
}

}  // namespace

extern "C" {

// A write to address 0 the sanitizers cannot see coming.
__attribute__((noinline)) void VkInjectedSegv() {
  int* volatile address = nullptr;
  asm volatile("movl $1, (%0)" : : "r"(address) : "memory");
  s_bFired.store(true);
}

__attribute__((noinline)) void VkInjectedDoubleFree() {
  // Larger than the thread cache holds: freed under the arena's lock.
  void* volatile block = malloc(4096);
  free(block);
  free(block);
  s_bFired.store(true);  // no tail call: this frame stays on the stack
}

// Through a pointer the compiler cannot see is abort: no tail call, this frame stays.
__attribute__((noinline)) void VkInjectedAbort() {
  void (*volatile end)() = &abort;
  end();
  s_bFired.store(true);
}

// In assembly: the undefined-behaviour sanitizer would stop a division in C++ first.
__attribute__((noinline)) void VkInjectedFpe() {
  volatile int zero = 0;
  const int divisor = zero;
  asm volatile("movl $1, %%eax\n\tcltd\n\tidivl %0" : : "r"(divisor) : "eax", "edx", "cc");
  s_bFired.store(true);
}

__attribute__((noinline)) void VkInjectedIll() {
  asm volatile("ud2");
  s_bFired.store(true);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  if (s_bArmed.load()) {
    const bool main = OnMainThread();
    if (s_eMode == e_DoubleFree && main && Fire()) VkInjectedDoubleFree();
    if (s_eMode == e_ThreadSegv && !main && Fire()) VkInjectedSegv();
    if (s_eMode == e_Logging && main && s_nLogged.load() > 3000 && Fire()) VkInjectedSegv();
    if (s_eMode == e_XLock && !main && s_bDisplayLocked.load() && Fire()) VkInjectedSegv();
    if (s_eMode == e_Abort && main && Fire()) VkInjectedAbort();
    if (s_eMode == e_Fpe && main && Fire()) VkInjectedFpe();
    if (s_eMode == e_Ill && main && Fire()) VkInjectedIll();
  }
  return s_pPoll(fds, count, timeout);
}

// The program's first display, for the x-lock mode.
void* XOpenDisplay(const char* name) {
  using Open_t = void* (*)(const char*);
  static const Open_t s_pOpen = reinterpret_cast<Open_t>(dlsym(RTLD_NEXT, "XOpenDisplay"));
  void* display = s_pOpen != nullptr ? s_pOpen(name) : nullptr;
  void* none = nullptr;
  if (display != nullptr) s_pDisplay.compare_exchange_strong(none, display);
  return display;
}

#ifdef VK_INJECT_HEAP
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

__attribute__((noinline)) void VkInjectedMallocSegv() {
  s_bHeapBroken.store(true);
  VkInjectedSegv();
}

void* malloc(size_t size) {
  if (s_bHeapBroken.load(std::memory_order_relaxed)) WaitForEver();
  if (s_eMode == e_MallocSegv && Fire()) VkInjectedMallocSegv();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (s_bHeapBroken.load(std::memory_order_relaxed)) WaitForEver();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (s_bHeapBroken.load(std::memory_order_relaxed)) WaitForEver();
  return __libc_realloc(block, size);
}

void free(void* block) {
  if (s_bHeapBroken.load(std::memory_order_relaxed)) WaitForEver();
  __libc_free(block);
}
#endif

}  // extern "C"
