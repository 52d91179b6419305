/*
 * Counting semaphore built from a mutex, a condition variable and a counter held in a shared state
 * block. Each operation copies the handle under m_HandleLock, then works on the block under its
 * own lock, so a thread blocked in Wait keeps its block alive while Close or Create detaches it.
 */
#include "CoreTech/CoreTask/Semaphore.h"

#include <condition_variable>

namespace {
constexpr int32_t k_MaxCount = 0x7fffffff;
}

struct Semaphore_c::State_s {
  std::mutex m_Lock;
  std::condition_variable m_Cond;
  int32_t m_nCount = 0;
  bool m_bClosed = false;
};

Semaphore_c::~Semaphore_c() { Close(); }

std::shared_ptr<Semaphore_c::State_s> Semaphore_c::Handle() const {
  std::lock_guard<std::mutex> lock(m_HandleLock);
  return m_pHandle;
}

bool Semaphore_c::Create(int32_t initialCount) {
  if (initialCount < 0) return false;
  auto state = std::make_shared<State_s>();
  state->m_nCount = initialCount;
  // Detaches any earlier state first: its waiters wake and fail instead of moving over to the new
  // count.
  Close();
  std::lock_guard<std::mutex> lock(m_HandleLock);
  m_pHandle = std::move(state);
  return true;
}

bool Semaphore_c::Release() {
  std::shared_ptr<State_s> state = Handle();
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->m_Lock);
  if (state->m_nCount == k_MaxCount) return false;
  ++state->m_nCount;
  state->m_Cond.notify_one();
  return true;
}

bool Semaphore_c::Wait() {
  std::shared_ptr<State_s> state = Handle();
  if (!state) return false;
  std::unique_lock<std::mutex> lock(state->m_Lock);
  state->m_Cond.wait(lock, [&] { return state->m_nCount > 0 || state->m_bClosed; });
  // Zero here means the wake came from Close. A count still left at closing is taken, so such a
  // waiter returns true.
  if (state->m_nCount == 0) return false;
  --state->m_nCount;
  return true;
}

bool Semaphore_c::TryWait() {
  std::shared_ptr<State_s> state = Handle();
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->m_Lock);
  if (state->m_nCount == 0) return false;
  --state->m_nCount;
  return true;
}

void Semaphore_c::Close() {
  std::shared_ptr<State_s> state;
  {
    std::lock_guard<std::mutex> lock(m_HandleLock);
    state = std::move(m_pHandle);
    m_pHandle.reset();
  }
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->m_Lock);
  state->m_bClosed = true;
  state->m_Cond.notify_all();
}
