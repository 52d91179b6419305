#pragma once
// Base of every long-lived worker. A subclass implements Run, which names the
// thread (SetName) first, then polls IsStopRequested and waits on the wake event
// with a time-out, and ends by returning. The owner ends the thread with Stop
// (or RequestStop plus its own wait) before destroying the object.
//
// Flags, changed only atomically: e_ThreadRunning from Start until OnExit,
// e_ThreadStopRequested from Stop until OnExit, e_ThreadOwnsWakeEvent while the
// wake event created by Start exists.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "CoreTech/CoreTask/AutoResetEvent.h"
#include "Platform/Kernel/ThreadId.h"

enum ThreadFlags_e : uint32_t {
  e_ThreadRunning = 0x1,
  e_ThreadStopRequested = 0x2,
  e_ThreadOwnsWakeEvent = 0x4,
};

class Thread_c : public AutoResetEvent {
 public:
  Thread_c();
  // Does not stop a running thread: owners call Stop first (asserted).
  virtual ~Thread_c();

  // False at once when a thread exists. Creates the wake event when asked, then
  // the thread; on failure the object stays idle.
  bool Start(bool createWakeEvent);
  // Requests the stop, wakes the thread and waits until Run has returned and
  // OnExit has run; then closes the wake event. Does nothing when idle.
  void Stop();
  // Requests the stop and wakes the thread without waiting.
  void RequestStop();

  // Stores the name and announces it for the calling thread.
  void SetName(const char* name);
  // The name, or "<name not set>".
  const char* GetName() const;
  uint32_t GetThreadId() const { return m_nThreadId.load(std::memory_order_acquire); }
  uint32_t GetFlags() const { return m_nFlags.load(std::memory_order_acquire); }
  bool IsStopRequested() const { return (GetFlags() & e_ThreadStopRequested) != 0; }
  bool IsRunning() const { return (GetFlags() & e_ThreadRunning) != 0; }
  bool HasThreadHandle() const { return m_hThread.load(std::memory_order_acquire) != 0; }

  // Called by Start between creating a thread and storing its handle (null: none). Tests only.
  using StartHook_t = void (*)();
  static void SetStartHookForTests(StartHook_t hook);

 protected:
  // The thread body; its result is the thread's exit code.
  virtual int Run() = 0;
  // Runs on the thread after Run: clears the handle and the running and stop flags.
  virtual void OnExit();

 private:
  static void* Entry(void* arg);
  void CloseWakeEvent();

  std::atomic<uint32_t> m_nFlags{0};
  std::atomic<vkKernel_n::ThreadHandle_t> m_hThread{0};
  std::atomic<uint32_t> m_nThreadId{0};
  std::string m_Name;  // written under the registry lock
  // Held by Start while the thread is created and its handle stored; the new
  // thread passes it before its body runs.
  std::mutex m_StartGate;

  friend const char* GetCurrentThreadName();
};

// The calling thread's name when it is a running Thread_c ("<name not set>"
// before SetName), else "Unidentified Thread". Valid while the thread runs.
const char* GetCurrentThreadName();

// Names thread `threadId` (0xFFFFFFFF: the calling thread) for debuggers and
// tools (the system keeps at most 15 bytes of it), then hands the whole name to
// the memory profile, which records it while profiling runs.
void SetThreadName(const char* name, uint32_t threadId);
