#pragma once
// The main thread's message pump: a queue of window events fed by the backend
// and by any thread, a quit request, and the wait between frames.
//
// Any thread may post an event or a quit; both wake a wait in progress at once
// (an eventfd). A quit request is an atomic code that is handed out after the
// queued events, once. SIGTERM and SIGINT, once their handlers are installed,
// reach the queue as a close request (e_WindowEventClose for no window, the
// signal number as its code) through a self-pipe: the handler does nothing but
// write one byte.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Platform/Window/WindowBackend.h"
#include "Platform/Window/WindowEvent.h"

namespace vkWindow_n {

class MessagePump_c {
 public:
  // The process's pump, made on first use with the headless backend.
  static MessagePump_c& GetInstance();

  MessagePump_c();
  ~MessagePump_c();
  MessagePump_c(const MessagePump_c&) = delete;
  MessagePump_c& operator=(const MessagePump_c&) = delete;

  // Replaces the backend (null: headless). Main thread, outside a drain.
  void SetBackend(std::unique_ptr<WindowBackend_c> pcBackend);
  WindowBackend_c& GetBackend() { return *m_pcBackend; }

  // Any thread: queues the event and wakes the wait.
  void PostEvent(const WindowEvent_s& cEvent);
  // Any thread: asks the main loop to end with `nCode` (a later request before
  // the hand-out replaces the code) and wakes the wait.
  void PostQuit(int32_t nCode);
  bool IsQuitPending() const { return m_bQuitPending.load(); }

  // Main thread: the next event, false when there is none. The signals' events
  // are collected first, the backend's when the queue is empty; a pending quit
  // comes after the queue is empty, as e_WindowEventQuit with its code.
  bool PeekEvent(WindowEvent_s& o_cEvent);

  // Main thread: waits up to `nTimeoutMs` (0: only looks) for an event, a quit
  // request, a signal or the display (events it has already read count). True
  // when woken by one of them.
  bool Wait(int32_t nTimeoutMs);

  // Drops every queued event and a pending quit.
  void Clear();

  // Routes SIGTERM and SIGINT to this pump's queue; the previous handlers come
  // back with RemoveTerminationSignals. Calling it again takes the signals back
  // from a handler installed meanwhile. 0, or the error code.
  int InstallTerminationSignals();
  void RemoveTerminationSignals();

 private:
  void DrainWakeFds();
  void CollectSignals();

  std::unique_ptr<WindowBackend_c> m_pcBackend;
  std::mutex m_Lock;
  std::deque<WindowEvent_s> m_cQueue;
  std::atomic<bool> m_bQuitPending{false};
  std::atomic<int32_t> m_nQuitCode{0};
  int m_nWakeFd = -1;              // eventfd
  int m_nSignalFds[2] = {-1, -1};  // self-pipe: read end, write end
  bool m_bSignalsInstalled = false;
};

}  // namespace vkWindow_n
