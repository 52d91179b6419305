/*
 * Keeps the event in a shared State_s made of a mutex, a condition variable and two flags. Each
 * operation copies the pointer under m_HandleLock and then works under the state's own lock, so
 * the state outlives Close or a second Create while a thread still sleeps on it. The two locks are
 * never held together.
 */
#include "CoreTech/CoreTask/AutoResetEvent.h"

#include <chrono>
#include <condition_variable>

struct AutoResetEvent::State_s {
  std::mutex m_Lock;
  std::condition_variable m_Cond;
  bool m_bSignalled = false;
  bool m_bClosed = false;
};

AutoResetEvent::~AutoResetEvent() { Close(); }

std::shared_ptr<AutoResetEvent::State_s> AutoResetEvent::Handle() const {
  std::lock_guard<std::mutex> lock(m_HandleLock);
  return m_pHandle;
}

bool AutoResetEvent::Create(bool initiallySignalled) {
  auto state = std::make_shared<State_s>();
  state->m_bSignalled = initiallySignalled;
  std::shared_ptr<State_s> old;
  {
    std::lock_guard<std::mutex> lock(m_HandleLock);
    old = std::move(m_pHandle);
    m_pHandle = std::move(state);
  }
  if (old) {
    std::lock_guard<std::mutex> lock(old->m_Lock);
    // Waiters on the replaced state are not signalled, only marked closed, so they return false
    // unless a signal was already pending.
    old->m_bClosed = true;
    old->m_Cond.notify_all();
  }
  return true;
}

bool AutoResetEvent::Set() {
  std::shared_ptr<State_s> state = Handle();
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->m_Lock);
  // A flag and not a count: two calls before a Wait release only one waiter.
  state->m_bSignalled = true;
  state->m_Cond.notify_one();
  return true;
}

bool AutoResetEvent::Wait(uint32_t milliseconds) {
  std::shared_ptr<State_s> state = Handle();
  if (!state) return false;
  std::unique_lock<std::mutex> lock(state->m_Lock);
  // Testing the flags covers spurious wake-ups and a Set that came before the Wait.
  auto ready = [&] { return state->m_bSignalled || state->m_bClosed; };
  if (milliseconds == 0xFFFFFFFFu) {
    state->m_Cond.wait(lock, ready);
  } else if (!state->m_Cond.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return false;
  }
  if (!state->m_bSignalled) return false;
  state->m_bSignalled = false;
  return true;
}

void AutoResetEvent::Close() {
  std::shared_ptr<State_s> state;
  {
    std::lock_guard<std::mutex> lock(m_HandleLock);
    state = std::move(m_pHandle);
    m_pHandle.reset();
  }
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->m_Lock);
  // Closing signals the event first, so one waiter returns true; the closed
  // mark releases the others with false.
  state->m_bSignalled = true;
  state->m_bClosed = true;
  state->m_Cond.notify_all();
}

bool AutoResetEvent::IsCreated() const { return Handle() != nullptr; }
