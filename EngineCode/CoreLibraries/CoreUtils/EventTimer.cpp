/*
 * Keeps the running timers in one process-wide state: a list for the per-frame ones and a multimap
 * keyed by due time for the periodic ones. Starting a timer puts it in one of the two containers
 * and stores the iterator, which Stop later uses to take it out without a search. m_nPeriodUs says
 * which container holds the timer, so it has to change together with the container. Update walks
 * the list first and then drains the due front of the map, while handlers may start, stop or
 * destroy timers.
 */
#include "CoreUtils/EventTimer.h"

#include <atomic>
#include <cstdio>

#include "CoreDebug/Assert.h"
#include "CoreUtils/DeltaTimer.h"
#include "Platform/Kernel/ThreadId.h"

namespace {

struct TimerState_s {
  EventTimer::FrameList_t m_cFrameList;
  EventTimer::Schedule_t m_cSchedule;
  bool m_bUpdating = false;
  EventTimer::FrameList_t::iterator m_Cursor;
  Signal<void> m_SignalUpdate;
  std::atomic<uint32_t> m_nOwnerThread{0};
};

TimerState_s& State() {
  // Kept for the whole process: timers with static lifetime stop at exit.
  static TimerState_s* s_pState = new TimerState_s;
  return *s_pState;
}

void CheckThread() {
  uint32_t nThread = static_cast<uint32_t>(vkKernel_n::CurrentThreadId());
  uint32_t nOwner = 0;
  // The first caller swaps its ID in for 0 and becomes the owner. For later callers the failed
  // exchange loads the stored owner into nOwner, which the second test compares.
  if (State().m_nOwnerThread.compare_exchange_strong(nOwner, nThread) || nOwner == nThread) return;
  char acText[256];
  std::snprintf(acText, sizeof(acText),
                "(accessorThread == Thread_c::GetCurrentThreadID())\nEventTimer accessed from different threads! "
                "Initial thread ID = %u accessing thread ID = %u\n",
                nOwner, nThread);
  vkReportAt(acText, "CoreUtils\\EventTimer", 31, e_AssertSilent);
}

}  // namespace

int64_t EventTimer::GetNowUs() { return static_cast<int64_t>(DeltaTimer::GetInstance().GetTotalSeconds() * 1000000.0); }

Signal<void>& EventTimer::SignalUpdate() { return State().m_SignalUpdate; }

EventTimer::EventTimer(const Variant& cUserData) : m_UserData(cUserData) {}

EventTimer::~EventTimer() { Stop(); }

void EventTimer::StartEveryFrame(bool bOneShot) {
  // A timer that already runs every frame keeps its place in the list; only the one-shot flag
  // changes.
  if (m_nPeriodUs == 0) {
    m_bOneShot = bOneShot;
    return;
  }
  Stop();
  m_nPeriodUs = 0;
  m_bOneShot = bOneShot;
  CheckThread();
  TimerState_s& s = State();
  m_FramePos = s.m_cFrameList.insert(s.m_cFrameList.end(), this);
}

void EventTimer::Start(int64_t nPeriodUs, bool bOneShot) {
  Stop();
  if (nPeriodUs <= 0) return;
  m_nPeriodUs = nPeriodUs;
  m_bOneShot = bOneShot;
  CheckThread();
  m_SchedulePos = State().m_cSchedule.insert(std::make_pair(GetNowUs() + nPeriodUs, this));
}

int32_t EventTimer::Stop() {
  // The destructor comes through here too, so destroying even a stopped timer claims or checks the
  // owner thread.
  CheckThread();
  TimerState_s& s = State();
  if (m_nPeriodUs > 0) {
    s.m_cSchedule.erase(m_SchedulePos);
  } else if (m_nPeriodUs == 0) {
    // Update's cursor already points at the next timer. If that is the one being stopped, the
    // cursor must move on before the erase invalidates it.
    if (s.m_bUpdating && s.m_Cursor == m_FramePos) ++s.m_Cursor;
    s.m_cFrameList.erase(m_FramePos);
  }
  m_nPeriodUs = -1;
  return -1;
}

void EventTimer::StopAll() {
  TimerState_s& s = State();
  while (!s.m_cFrameList.empty()) s.m_cFrameList.front()->Stop();
  while (!s.m_cSchedule.empty()) s.m_cSchedule.begin()->second->Stop();
}

int64_t EventTimer::GetTimeUntilDue() const {
  if (m_nPeriodUs <= 0) return 0;
  return m_SchedulePos->first - GetNowUs();
}

void EventTimer::Update() {
  CheckThread();
  TimerState_s& s = State();
  s.m_SignalUpdate.Emit();
  int64_t nNow = GetNowUs();

  s.m_bUpdating = true;
  s.m_Cursor = s.m_cFrameList.begin();
  while (s.m_Cursor != s.m_cFrameList.end()) {
    FrameList_t::iterator it = s.m_Cursor++;
    EventTimer* pTimer = *it;
    // A one-shot timer is unlinked before its handler runs, so the handler can start it again or
    // destroy it.
    if (pTimer->m_bOneShot) {
      pTimer->m_nPeriodUs = -1;
      s.m_cFrameList.erase(it);
    }
    pTimer->Emit(pTimer, pTimer->m_UserData);  // may stop or destroy any timer
  }
  s.m_bUpdating = false;

  // nNow stays fixed during the loop, so a repeating timer drops out once its next due time lies
  // past it.
  while (!s.m_cSchedule.empty() && s.m_cSchedule.begin()->first <= nNow) {
    Schedule_t::iterator it = s.m_cSchedule.begin();
    int64_t nDue = it->first;
    EventTimer* pTimer = it->second;
    s.m_cSchedule.erase(it);
    if (pTimer->m_bOneShot) {
      pTimer->m_nPeriodUs = -1;
    } else {
      int64_t nPeriod = pTimer->m_nPeriodUs;
      int64_t nMissed = (nNow - nDue) / nPeriod;
      // With period 10 and due time 0: at 35 three periods were missed, the next due time is 30
      // and the timer fires again in this update, then waits for 40. At 60 six were missed, so the
      // backlog is dropped and the next is 70.
      int64_t nNext = nMissed <= 1 ? nDue + nPeriod : nMissed <= 4 ? nDue + nMissed * nPeriod : nNow + nPeriod;
      pTimer->m_SchedulePos = s.m_cSchedule.insert(std::make_pair(nNext, pTimer));
    }
    pTimer->Emit(pTimer, pTimer->m_UserData);
  }
}
