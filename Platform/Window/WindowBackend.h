#pragma once
// The window system under the message pump. A backend brings the display's
// events into the pump's queue and names a descriptor the pump's wait watches.
// The headless backend has no display: nothing arrives from it, and its screen
// is of a configured size.

#include <cstdint>

namespace vkWindow_n {

class MessagePump_c;

class WindowBackend_c {
 public:
  virtual ~WindowBackend_c() = default;
  virtual const char* GetName() const = 0;
  virtual bool IsHeadless() const = 0;
  // A descriptor that turns readable when the display has events; -1 for none.
  virtual int GetEventFd() const { return -1; }
  // Moves the display's pending events into the pump's queue. Main thread only.
  virtual void CollectEvents(MessagePump_c& cPump) { (void)cPump; }
  virtual void GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) const = 0;
};

class HeadlessBackend_c : public WindowBackend_c {
 public:
  explicit HeadlessBackend_c(int32_t nScreenWidth = 1920, int32_t nScreenHeight = 1080)
      : m_nScreenWidth(nScreenWidth), m_nScreenHeight(nScreenHeight) {}
  const char* GetName() const override { return "headless"; }
  bool IsHeadless() const override { return true; }
  void GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) const override {
    o_nWidth = m_nScreenWidth;
    o_nHeight = m_nScreenHeight;
  }

 private:
  int32_t m_nScreenWidth;
  int32_t m_nScreenHeight;
};

}  // namespace vkWindow_n
