/*
 * Holds the key table that backends share and picks the backend the program starts with. TrackKey
 * writes the table from key events, and GetKeyState reads it with the same two bits, 0x8000 for
 * held and 0x0001 for toggled. CreateDefaultBackend decides from the environment alone and tries
 * X11 before it ever considers a headless screen, unless headless is named.
 */
#include "Platform/Window/WindowBackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"
#include "Platform/Window/HeadlessBackend.h"
#include "Platform/Window/X11Backend.h"

namespace vkWindow_n {
namespace {

constexpr int32_t k_nShift = 0x10, k_nControl = 0x11, k_nMenu = 0x12;
constexpr int32_t k_nCapsLock = 0x14, k_nNumLock = 0x90, k_nScrollLock = 0x91;
constexpr int32_t k_nLeftShift = 0xA0;  // then right shift, left and right control, left and right menu

}  // namespace

uint16_t WindowBackend_c::GetKeyState(int32_t nVirtualKey) const {
  return nVirtualKey >= 0 && nVirtualKey < 256 ? m_nKeyState[nVirtualKey] : 0;
}

void WindowBackend_c::TrackKey(int32_t nVirtualKey, bool bDown) {
  if (nVirtualKey <= 0 || nVirtualKey >= 256) return;
  uint16_t& state = m_nKeyState[nVirtualKey];
  const bool bToggles = nVirtualKey == k_nCapsLock || nVirtualKey == k_nNumLock || nVirtualKey == k_nScrollLock;
  if (bDown && bToggles && (state & 0x8000) == 0) state ^= 0x0001;  // a repeat does not toggle again
  state = static_cast<uint16_t>(bDown ? state | 0x8000 : state & ~0x8000);
  if (nVirtualKey >= k_nLeftShift && nVirtualKey < k_nLeftShift + 6) {
    // Clearing the low bit of the offset gives the left key of the pair: 0xA3 has offset 3, so the
    // pair starts at 0xA2 and the generic code is control. Both sides are checked, so releasing
    // one shift while the other is down keeps the generic code held.
    const int32_t nPair = k_nLeftShift + ((nVirtualKey - k_nLeftShift) & ~1);
    const int32_t nGeneric = nPair == k_nLeftShift ? k_nShift : nPair == k_nLeftShift + 2 ? k_nControl : k_nMenu;
    const bool bHeld = ((m_nKeyState[nPair] | m_nKeyState[nPair + 1]) & 0x8000) != 0;
    m_nKeyState[nGeneric] = bHeld ? 0x8000 : 0;
  }
}

void WindowBackend_c::ReleaseAllKeys() {
  // Only the toggle bit survives; a lock key stays on when its window loses the keyboard.
  for (uint16_t& state : m_nKeyState) state &= 0x0001;
}

std::unique_ptr<WindowBackend_c> CreateDefaultBackend() {
  const char* pzChoice = std::getenv("VK_WINDOW_BACKEND");
  const char* pzDisplay = std::getenv("DISPLAY");
  const bool bHeadless = pzChoice != nullptr && std::strcmp(pzChoice, "headless") == 0;
  const bool bAsked =
      (pzDisplay != nullptr && pzDisplay[0] != '\0') || (pzChoice != nullptr && std::strcmp(pzChoice, "x11") == 0);
  if (!bHeadless && bAsked) {
    std::unique_ptr<WindowBackend_c> pcX11 = X11Backend_c::Open(nullptr);
    if (pcX11) return pcX11;
    // No window a player could see: the caller ends the run instead of waiting unseen.
    vkKernel_n::LogLine(vkKernel_n::e_LogError, "Window", "The X display \"%s\" cannot be opened.\n",
                        pzDisplay != nullptr ? pzDisplay : "");
    return nullptr;
  }
  int nWidth = 1920, nHeight = 1080;
  if (const char* pzSize = std::getenv("VK_SCREEN_SIZE")) {
    int w = 0, h = 0;
    char extra = 0;
    // The %c catches trailing text: "800x600x" converts three items and "1280x" only one, so
    // exactly two means a complete size.
    if (std::sscanf(pzSize, "%dx%d%c", &w, &h, &extra) == 2 && w > 0 && h > 0 && w <= 16384 && h <= 16384) {
      nWidth = w;
      nHeight = h;
    }
  }
  return std::unique_ptr<WindowBackend_c>(new HeadlessBackend_c(nWidth, nHeight));
}

}  // namespace vkWindow_n
