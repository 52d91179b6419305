#pragma once
// Threads the code above the kernel layer starts, and the processors they run on.
// Starts return 0 or the error code (EAGAIN: no more threads), nothing started.

#include <cstdint>
#include <functional>
#include <thread>

namespace vkKernel_n {

// Processors this process may count on; 0 when the system does not say.
uint32_t ProcessorCount();

// Starts a detached thread running `body`.
int StartDetachedThread(std::function<void()> body);

// A thread running a body, joined by its owner. One not joined by then is joined
// when the object goes (never left running past it). Movable, not copyable.
class JoinableThread_c {
 public:
  JoinableThread_c() = default;
  JoinableThread_c(JoinableThread_c&&) noexcept = default;
  JoinableThread_c& operator=(JoinableThread_c&&) = delete;
  ~JoinableThread_c() { Join(); }

  // Starts the thread; only when none runs yet.
  int Start(std::function<void()> body);
  // Waits until the body has returned; at once when no thread was started.
  void Join();
  bool Joinable() const { return m_Thread.joinable(); }

 private:
  std::thread m_Thread;
};

}  // namespace vkKernel_n
