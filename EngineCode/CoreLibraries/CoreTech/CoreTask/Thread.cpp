#include "CoreTech/CoreTask/Thread.h"

#include <locale.h>

#include <cstdio>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "Platform/Kernel/SignalStack.h"
#include "Platform/Kernel/ThreadId.h"

namespace {
// The registry of running threads: a thread is in it from the start of its
// entry until Run has returned.
std::mutex& RegistryLock() {
  static std::mutex* s_pLock = new std::mutex;
  return *s_pLock;
}
std::vector<Thread_c*>& Registry() {
  static std::vector<Thread_c*>* s_pThreads = new std::vector<Thread_c*>;
  return *s_pThreads;
}

std::atomic<Thread_c::StartHook_t> s_pStartHook{nullptr};

const char k_NameNotSet[] = "<name not set>";
const char k_Unidentified[] = "Unidentified Thread";

// The user's locale with numbers always in the "C" form, built once and used by
// every Thread_c (the process's own locale stays as the application set it).
locale_t ThreadLocale() {
  static const locale_t s_Locale = [] {
    locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return loc;
    locale_t numeric = newlocale(LC_NUMERIC_MASK, "C", loc);
    return numeric != static_cast<locale_t>(0) ? numeric : loc;
  }();
  return s_Locale;
}
}  // namespace

Thread_c::Thread_c() = default;

Thread_c::~Thread_c() {
  if (IsRunning()) {
    vkAssertMsg(false, "Thread_c destroyed while its thread runs");
    Stop();
  }
  CloseWakeEvent();
}

bool Thread_c::Start(bool createWakeEvent) {
  if (HasThreadHandle() || IsRunning()) return false;
  if (createWakeEvent && AutoResetEvent::Create(false)) m_nFlags.fetch_or(e_ThreadOwnsWakeEvent);
  m_nFlags.fetch_or(e_ThreadRunning);
  std::lock_guard<std::mutex> gate(m_StartGate);
  vkKernel_n::ThreadHandle_t handle = 0;
  const int rc = vkKernel_n::StartDetachedThread(&Thread_c::Entry, this, &handle);
  if (rc != 0) {
    m_nFlags.fetch_and(~(e_ThreadRunning | e_ThreadStopRequested));
    return false;
  }
  if (StartHook_t hook = s_pStartHook.load()) hook();
  m_hThread.store(handle, std::memory_order_release);
  return true;
}

void Thread_c::SetStartHookForTests(StartHook_t hook) { s_pStartHook.store(hook); }

void Thread_c::CloseWakeEvent() {
  if (GetFlags() & e_ThreadOwnsWakeEvent) {
    AutoResetEvent::Close();
    m_nFlags.fetch_and(~e_ThreadOwnsWakeEvent);
  }
}

void Thread_c::RequestStop() {
  // Setting the stop flag only while the running flag is set keeps it from
  // outliving the OnExit that would clear it.
  uint32_t flags = m_nFlags.load();
  do {
    if (!(flags & e_ThreadRunning)) return;
  } while (!m_nFlags.compare_exchange_weak(flags, flags | e_ThreadStopRequested));
  if (flags & e_ThreadOwnsWakeEvent) AutoResetEvent::Set();
  CloseWakeEvent();
}

void Thread_c::Stop() {
  uint32_t flags = m_nFlags.load();
  do {
    if (!(flags & e_ThreadRunning)) return;
  } while (!m_nFlags.compare_exchange_weak(flags, flags | e_ThreadStopRequested));
  if (flags & e_ThreadOwnsWakeEvent) AutoResetEvent::Set();
  while (GetFlags() & e_ThreadStopRequested) vkKernel_n::YieldThread();
  CloseWakeEvent();
}

void Thread_c::SetName(const char* name) {
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    m_Name = name ? name : "";
  }
  SetThreadName(name, 0xFFFFFFFFu);
}

const char* Thread_c::GetName() const { return m_Name.empty() ? k_NameNotSet : m_Name.c_str(); }

void Thread_c::OnExit() {
  m_hThread.store(0, std::memory_order_release);
  m_nFlags.fetch_and(~(e_ThreadRunning | e_ThreadStopRequested));
}

void* Thread_c::Entry(void* arg) {
  Thread_c* self = static_cast<Thread_c*>(arg);
  // A stack overflow on this thread still reaches the crash capture.
  vkKernel_n::EnsureSignalStack();
  // Start has stored the handle once it releases the gate.
  { std::lock_guard<std::mutex> gate(self->m_StartGate); }
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    Registry().push_back(self);
  }
  if (locale_t loc = ThreadLocale()) uselocale(loc);
  self->m_nThreadId.store(GetCurrentThreadIdU32(), std::memory_order_release);
  const int result = self->Run();
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    std::vector<Thread_c*>& threads = Registry();
    for (auto it = threads.begin(); it != threads.end(); ++it) {
      if (*it == self) {
        threads.erase(it);
        break;
      }
    }
  }
  // The handle needs no closing: the thread is detached.
  self->OnExit();  // the object may be gone once this returns
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

const char* GetCurrentThreadName() {
  const uint32_t id = GetCurrentThreadIdU32();
  std::lock_guard<std::mutex> lock(RegistryLock());
  for (Thread_c* t : Registry()) {
    if (t->m_nThreadId.load(std::memory_order_acquire) == id)
      return t->m_Name.empty() ? k_NameNotSet : t->m_Name.c_str();
  }
  return k_Unidentified;
}

void SetThreadName(const char* name, uint32_t threadId) {
  if (name == nullptr) return;
  char shortName[16];
  snprintf(shortName, sizeof shortName, "%s", name);
  if (threadId == 0xFFFFFFFFu || threadId == GetCurrentThreadIdU32()) {
    vkKernel_n::SetCurrentThreadName(shortName);
  } else {
    vkKernel_n::SetThreadName(static_cast<vkKernel_n::ThreadId_t>(threadId), shortName);
  }
  // The profile records the whole name, with the calling thread's id.
  MemoryManager_n::ProfileThreadName(name);
}
