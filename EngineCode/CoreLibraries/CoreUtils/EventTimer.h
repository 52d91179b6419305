#pragma once
// Per-frame and periodic callbacks for the main thread. A timer is a signal
// that fires with the timer and its user data, either on every EventTimer::Update
// or when its period (microseconds of the process clock) has passed, once or
// repeatedly. All timers belong to the first thread that touches them; use from
// another thread is reported and then carried out. The timers take no lock.

#include <cstdint>
#include <list>
#include <map>

#include "CoreSignals/Signal.h"
#include "CoreUtils/PooledNodeAllocator.h"
#include "CoreUtils/Variant.h"

class EventTimer : public Signal<void, EventTimer*, const Variant&> {
 public:
  using FrameList_t = std::list<EventTimer*, PooledNodeAllocator<EventTimer*>>;
  using Schedule_t = std::multimap<int64_t, EventTimer*, std::less<int64_t>,
                                   PooledNodeAllocator<std::pair<const int64_t, EventTimer*>>>;

  // Stopped, with a copy of the user data.
  explicit EventTimer(const Variant& cUserData = Variant());
  ~EventTimer();
  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

  // Fires on every update from the next one on (once with bOneShot).
  void StartEveryFrame(bool bOneShot = false);
  // Fires when nPeriodUs has passed (then again every period unless bOneShot);
  // a period of 0 or below only stops the timer.
  void Start(int64_t nPeriodUs, bool bOneShot = false);
  // Returns -1. A timer may stop itself or any other timer from its handler.
  int32_t Stop();
  static void StopAll();

  bool IsActive() const { return m_nPeriodUs >= 0; }
  // For a periodic timer its due time minus now (microseconds); 0 otherwise.
  int64_t GetTimeUntilDue() const;
  const Variant& GetUserData() const { return m_UserData; }
  void SetUserData(const Variant& cUserData) { m_UserData = cUserData; }

  // Once per frame on the owner thread, before the process clock advances:
  // fires SignalUpdate, the per-frame timers in start order, then every
  // periodic timer that is due, earliest first.
  static void Update();
  // Fired at the start of every update.
  static Signal<void>& SignalUpdate();

  // The process clock in microseconds.
  static int64_t GetNowUs();

 private:
  Variant m_UserData;
  int64_t m_nPeriodUs = -1;  // -1 stopped, 0 every frame, above 0 periodic
  bool m_bOneShot = false;
  FrameList_t::iterator m_FramePos;
  Schedule_t::iterator m_SchedulePos;
};
