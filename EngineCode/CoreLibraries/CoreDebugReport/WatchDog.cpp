/*
 * Runs a background thread that adds up how long each registered component has been silent and
 * reports one that passes the limit. Components register for a handle and pulse with it to zero
 * their count; the free functions reach the watchdog through an atomic pointer. Run measures the
 * clock time of each cycle and hands it to CheckComponents, which warns and, past the limit, goes
 * through OnStuck to SendStuckReport. m_Lock guards the component list and is held for the whole
 * pass, report included, so a pulse made meanwhile waits. The settings are file-level atomics and
 * outlast any one watchdog.
 */
#include "CoreDebugReport/WatchDog.h"

#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "CoreCallstack/Callstack.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "Platform/DebugHelp/MiniDump.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/ThreadId.h"

namespace {

constexpr uint32_t k_nDefaultCycleMs = 5000;
constexpr uint64_t k_nStarvationSeconds = 10;
// Appears only in the starvation message; the test itself uses k_nStarvationSeconds.
constexpr int k_nExpectedCycleSeconds = 5;
constexpr uint64_t k_nWarningIntervalSeconds = 30;
constexpr uint64_t k_nDefaultStuckSeconds = 300;
constexpr size_t k_nSymbolTextSize = 32768;
constexpr size_t k_nRawTextSize = 1024;
constexpr uint32_t k_nTextAttachmentCap = 10000;
constexpr uint32_t k_nMiniDumpCap = 0x100000;
constexpr int k_nStuckReportFailedExitCode = 12;

WatchDog* s_pDog = nullptr;                    // created and destroyed by the owning thread only
std::atomic<WatchDog*> s_pActiveDog{nullptr};  // the same, read by components
std::atomic<uint64_t> s_nLastWarning{0};
std::atomic<uint64_t> s_nStuckSeconds{k_nDefaultStuckSeconds};
std::atomic<StuckReportHook_t> s_pStuckReportHook{nullptr};
std::atomic<uint32_t> s_nCycleMs{k_nDefaultCycleMs};

uint64_t Now() { return static_cast<uint64_t>(vkKernel_n::CalendarSeconds()); }

// A minidump of the calling thread at this point, as an access fault writing
// to address 0 would give it. When the dump cannot be made, the file holds the
// reason. True when the dump was written.
__attribute__((noinline)) bool WriteWatchDogMiniDump() {
  ucontext_t context;
  vkDebugHelp_n::MiniDumpException_s e;
  // Keeps the context pointer and address zero when getcontext fails.
  memset(&e, 0, sizeof e);
  // Without a context the dump fails and the file holds the reason.
  if (getcontext(&context) == 0) {
    e.m_pContext = &context;
    e.m_nAddress = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  }
  e.m_nThreadId = vkKernel_n::CurrentThreadId();
  e.m_nCode = 0xC0000005;
  e.m_nParameterCount = 2;
  e.m_Parameters[0] = 1;  // a write
  e.m_Parameters[1] = 0;  // to address 0
  return vkDebugHelp_n::WriteMiniDumpToPath(GetMiniDumpName(), e) == 0;
}

// The text must be zero-terminated. A text of 12000 characters gives 10000, one of 300 gives 300.
uint32_t TextCap(const char* text) {
  const size_t length = strlen(text);
  return static_cast<uint32_t>(length < k_nTextAttachmentCap ? length : k_nTextAttachmentCap);
}

}  // namespace

// Must run on the thread to be watched, since the caller's thread id is what a later stack capture
// uses. Components are never removed singly, so a handle, the index plus one, holds for the life
// of this watchdog.
uint32_t WatchDog::Register(const char* name) {
  ThreadMutexLock_c lock(m_Lock);
  WatchedComponent component;
  component.m_Name = name != nullptr ? name : "";
  component.m_nThreadId = GetCurrentThreadIdU32();
  m_Components.push_back(component);
  return static_cast<uint32_t>(m_Components.size());
}

void WatchDog::Pulse(uint32_t handle) {
  ThreadMutexLock_c lock(m_Lock);
  if (handle == 0 || handle > m_Components.size()) return;
  m_Components[handle - 1].m_nSeconds = 0;
}

void WatchDog::ResetAll() {
  ThreadMutexLock_c lock(m_Lock);
  for (WatchedComponent& component : m_Components) component.m_nSeconds = 0;
}

bool WatchDog::IsStuck() const {
  ThreadMutexLock_c lock(m_Lock);
  return m_bStuck;
}

int WatchDog::Run() {
  SetName("WatchDog");
  CodeNameScope_c codeName(e_CodeName_WatchDog);
  ResetAll();
  uint64_t lastCheck = Now();
  if (!IsStopRequested()) {
    while (!IsStuck()) {
      Wait(s_nCycleMs.load(std::memory_order_relaxed));
      const uint64_t now = Now();
      // Time spent under a debugger is not counted, so a component halted at a breakpoint raises
      // no alarm.
      if (!vkIsDebuggerAttached()) {
        // A clock set back counts as no time passed.
        const uint64_t elapsed = now > lastCheck ? now - lastCheck : 0;
        // 10 seconds still count as a normal cycle, 11 do not. After such a gap the components may
        // have been starved too, so the time is charged to none of them.
        if (elapsed > k_nStarvationSeconds) {
          dbPrint(5, "WatchDog", "Too long since last pulse check: %d seconds > %d seconds. Thread starvation!\n",
                  static_cast<int>(elapsed), k_nExpectedCycleSeconds);
        } else if (!IsBlockingCallActive()) {
          CheckComponents(elapsed, now);
        }
      }
      if (IsStopRequested()) break;
      // Moves on even when the check was skipped; otherwise the skipped time would be charged to
      // the components in the next pass.
      lastCheck = now;
    }
  }
  return 0;
}

void WatchDog::CheckComponents(uint64_t elapsed, uint64_t now) {
  ThreadMutexLock_c lock(m_Lock);
  // Decided once for the whole pass, so that the first warning, which stores the new time, doesn't
  // silence the other components. With 5-second cycles the next warning comes after 35 seconds, as
  // 30 is not more than 30.
  const bool warningsDue = now - s_nLastWarning.load(std::memory_order_relaxed) > k_nWarningIntervalSeconds;
  const uint64_t stuckSeconds = s_nStuckSeconds.load(std::memory_order_relaxed);
  for (WatchedComponent& component : m_Components) {
    if (component.m_nSeconds > 0 && warningsDue) {
      dbPrint(3, "WatchDog", "%s: No contact for %llu seconds ++\n", component.m_Name.c_str(),
              static_cast<unsigned long long>(component.m_nSeconds));
      s_nLastWarning.store(now, std::memory_order_relaxed);
    }
    // Tested before this cycle's time is added. With 5-second cycles and a limit of 300, a
    // component that never pulses is at 300 in pass 61 and raises the alarm at 305 in pass 62.
    if (component.m_nSeconds > stuckSeconds) OnStuck(component);
    component.m_nSeconds += elapsed;
  }
}

void WatchDog::OnStuck(const WatchedComponent& component) {
  dbPrint(5, "WatchDog", "%s: Alarm! No contact for %llu seconds ++\n", component.m_Name.c_str(),
          static_cast<unsigned long long>(component.m_nSeconds));
  // _exit runs no exit handlers and doesn't flush stdio, so buffered output is written out first.
  if (!SendStuckReport(component)) {
    fflush(nullptr);
    _exit(k_nStuckReportFailedExitCode);
  }
  // Ends Run's loop only after the current pass, so other components past the limit are still
  // reported in it.
  m_bStuck = true;
}

bool WatchDog::SendStuckReport(const WatchedComponent& component) {
  std::vector<char> symbolText(k_nSymbolTextSize, '\0');
  std::vector<char> rawText(k_nRawTextSize, '\0');
  uint32_t signature = 0;
  const int frames =
      vkCallstack_n::GetThreadCallstackTexts(symbolText.data(), symbolText.size(), rawText.data(), rawText.size(),
                                             &signature, static_cast<pid_t>(component.m_nThreadId), nullptr);
  // Without a stack there is nothing to report; false makes OnStuck end the process.
  if (frames == 0) return false;
  fflush(nullptr);
  // Dumps the watchdog's own thread, as the calling one; the silent thread's stack is in the text
  // attachments. A failed dump only leaves out the attachment.
  const bool dumped = WriteWatchDogMiniDump();

  HTTPSubmit_c* report = HTTPSubmit_c::Create(signature, nullptr, "ClientDeadlock", nullptr);
  if (report == nullptr) return false;
  if (dumped) report->AttachFile(GetMiniDumpName(), k_nMiniDumpCap, "application/octetstream", false);
  report->AttachMemory(symbolText.data(), TextCap(symbolText.data()), "Callstack.txt", false, k_nTextAttachmentCap,
                       nullptr);
  report->AttachMemory(rawText.data(), TextCap(rawText.data()), "RawCallstack.txt", false, k_nTextAttachmentCap,
                       nullptr);
  StuckReportHook_t hook = s_pStuckReportHook.load(std::memory_order_acquire);
  // Runs on the watchdog's thread, after all attachments are added and before sending.
  if (hook != nullptr) hook(report);
  printf("Sending automatic stuck report... \n");
  report->SendInBackground();
  printf("  ...Done.\n");
  return true;
}

bool CreateWatchDog() {
  if (s_pDog != nullptr) {
    vkReportAt("!s_pDog", "CoreDebug\\Watchdog", 91, e_AssertReturnOnDebug);
    return false;
  }
  s_pDog = new WatchDog();
  // Published before the start, so components can register at once. The release pairs with the
  // acquire loads below, which then see a fully constructed object.
  s_pActiveDog.store(s_pDog, std::memory_order_release);
  return s_pDog->Start(true);
}

void DestroyWatchDog() {
  if (s_pDog == nullptr) return;
  s_pDog->Stop();
  s_pActiveDog.store(nullptr, std::memory_order_release);
  delete s_pDog;
  s_pDog = nullptr;
}

// A 0 from here can be passed to WatchDogPulse, which ignores it even if a watchdog is created
// later. Handles begin at 1 again with each new watchdog, so components have to register anew.
uint32_t WatchDogRegister(const char* name) {
  WatchDog* dog = s_pActiveDog.load(std::memory_order_acquire);
  return dog != nullptr ? dog->Register(name) : 0;
}

void WatchDogPulse(uint32_t handle) {
  WatchDog* dog = s_pActiveDog.load(std::memory_order_acquire);
  if (dog != nullptr) dog->Pulse(handle);
}

void WatchDogResetAll() {
  WatchDog* dog = s_pActiveDog.load(std::memory_order_acquire);
  if (dog != nullptr) dog->ResetAll();
}

void SetStuckReportHook(StuckReportHook_t hook) { s_pStuckReportHook.store(hook, std::memory_order_release); }

// Read afresh in each pass, so a change applies from the next check on.
void SetWatchDogStuckSeconds(uint64_t seconds) { s_nStuckSeconds.store(seconds, std::memory_order_relaxed); }

void SetWatchDogCycleForTests(uint32_t cycleMs) { s_nCycleMs.store(cycleMs, std::memory_order_relaxed); }

void ResetWatchDogSettings() {
  s_nCycleMs.store(k_nDefaultCycleMs, std::memory_order_relaxed);
  s_nStuckSeconds.store(k_nDefaultStuckSeconds, std::memory_order_relaxed);
  s_pStuckReportHook.store(nullptr, std::memory_order_release);
  // With 0 the first silence found is warned about without delay: at clock second 1000, 1000 - 0
  // is more than 30.
  s_nLastWarning.store(0, std::memory_order_relaxed);
}
