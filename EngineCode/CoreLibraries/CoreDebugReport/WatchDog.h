#pragma once
// The watchdog: an optional thread that watches registered components (threads
// that promise to check in regularly). A component silent for too long is
// warned about in the log; past the stuck threshold its thread's call stack and
// a minidump go out in a "ClientDeadlock" bug report and the watchdog ends.
// Every call does nothing while no watchdog exists.

#include <cstdint>
#include <string>
#include <vector>

#include "CoreTech/CoreTask/Thread.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

class HTTPSubmit_c;

struct WatchedComponent {
  std::string m_Name;
  uint64_t m_nSeconds = 0;   // seconds without contact
  uint32_t m_nThreadId = 0;  // the thread that registered it
};

class WatchDog : public Thread_c {
 public:
  WatchDog() = default;
  ~WatchDog() override = default;

  uint32_t Register(const char* name);
  void Pulse(uint32_t handle);
  void ResetAll();
  bool IsStuck() const;

 protected:
  int Run() override;

 private:
  void CheckComponents(uint64_t elapsed, uint64_t now);
  void OnStuck(const WatchedComponent& component);
  bool SendStuckReport(const WatchedComponent& component);

  mutable ThreadMutex_c m_Lock;
  std::vector<WatchedComponent> m_Components;
  bool m_bStuck = false;  // written under m_Lock
};

// Creates and starts the one watchdog; the result is that of Thread_c::Start.
bool CreateWatchDog();
// Stops and deletes the watchdog when one exists.
void DestroyWatchDog();
// The 1-based handle of the new component; 0 without a watchdog.
uint32_t WatchDogRegister(const char* name);
// The component has checked in; handle 0 or beyond the count changes nothing.
void WatchDogPulse(uint32_t handle);
// Every component counts as just checked in.
void WatchDogResetAll();

// Receives every stuck report before it is sent.
using StuckReportHook_t = void (*)(HTTPSubmit_c* report);
void SetStuckReportHook(StuckReportHook_t hook);

// Seconds of silence after which a component is stuck (300).
void SetWatchDogStuckSeconds(uint64_t seconds);
// Test knob: the cycle's wait (5000 ms). Set before CreateWatchDog. The watchdog
// reads the kernel's calendar clock, which tests replace.
void SetWatchDogCycleForTests(uint32_t cycleMs);
// Restores the defaults above, the warning time and the hook (tests).
void ResetWatchDogSettings();
