#pragma once
// An auto-reset event: Set releases one waiter (or the next Wait) and resets.
// Every operation on an event that was never created (or was closed) fails or
// does nothing at once. Close is safe while another thread waits: the waiter is
// released.

#include <cstdint>
#include <memory>
#include <mutex>

class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  bool Create(bool initiallySignalled);
  bool Set();
  // True only when the event was signalled within `milliseconds`.
  bool Wait(uint32_t milliseconds);
  // Signals (releasing a waiter), then closes.
  void Close();
  bool IsCreated() const;

  struct State_s;

 private:
  std::shared_ptr<State_s> Handle() const;
  mutable std::mutex m_HandleLock;
  std::shared_ptr<State_s> m_pHandle;
};
