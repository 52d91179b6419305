#pragma once
// A counting semaphore (maximum count 0x7fffffff). Every operation on a
// semaphore that was never created (or was closed) fails or does nothing.

#include <cstdint>
#include <memory>
#include <mutex>

class Semaphore_c {
 public:
  Semaphore_c() = default;
  ~Semaphore_c();
  Semaphore_c(const Semaphore_c&) = delete;
  Semaphore_c& operator=(const Semaphore_c&) = delete;

  bool Create(int32_t initialCount);
  // Adds one; false at the maximum count.
  bool Release();
  // Waits without limit for a count.
  bool Wait();
  // Takes a count only when one is available at once.
  bool TryWait();
  void Close();

  struct State_s;

 private:
  std::shared_ptr<State_s> Handle() const;
  mutable std::mutex m_HandleLock;
  std::shared_ptr<State_s> m_pHandle;
};
