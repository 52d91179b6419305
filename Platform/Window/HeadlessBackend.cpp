/*
 * Keeps windows in memory in place of a display and feeds injected events to the message pump.
 * Each window enters itself in its backend's id map when made and leaves it when destroyed; the
 * map does not own it. InjectEvent stores an event with its screen point, and CollectEvents later
 * turns that point back into window coordinates for the window's place at that moment, or moves a
 * dragged window by it. Present keeps a packed copy of the frame, which GetPixel and
 * SaveFrameAsPNG read.
 */
#include "Platform/Window/HeadlessBackend.h"

#include <cairo.h>

#include <cerrno>
#include <cstring>

#include "Platform/Window/MessagePump.h"

namespace vkWindow_n {

HeadlessWindow_c::HeadlessWindow_c(HeadlessBackend_c* pcBackend, uint64_t nId, const WindowParams_s& cParams)
    : m_pcBackend(pcBackend), m_nId(nId), m_sTitle(cParams.m_sTitle), m_Rect(cParams.m_Rect) {
  m_pcBackend->m_cWindows[m_nId] = this;
}

HeadlessWindow_c::~HeadlessWindow_c() {
  // Null when the backend was destroyed first; its map is gone by then.
  if (m_pcBackend != nullptr) m_pcBackend->m_cWindows.erase(m_nId);
}

void HeadlessWindow_c::Show() {
  m_bShown = true;
  m_bMinimized = false;
}

void HeadlessWindow_c::BeginDrag() {
  m_bDragging = true;
  m_DragStart = m_Rect;
}

void HeadlessWindow_c::Present(const uint8_t* pPixels, int32_t nWidth, int32_t nHeight, int32_t nPitch) {
  // A refused frame leaves the last one and the frame count as they were.
  if (pPixels == nullptr || nWidth <= 0 || nHeight <= 0 || nPitch < nWidth * 4) return;
  m_cFrame.resize(static_cast<size_t>(nWidth) * nHeight * 4);
  // Copied row by row because the source pitch may exceed a packed row: 100 pixels take 400 bytes
  // here even when the pitch is 512.
  for (int32_t y = 0; y < nHeight; ++y)
    std::memcpy(&m_cFrame[static_cast<size_t>(y) * nWidth * 4], pPixels + static_cast<size_t>(y) * nPitch,
                static_cast<size_t>(nWidth) * 4);
  m_nFrameWidth = nWidth;
  m_nFrameHeight = nHeight;
  ++m_nFrames;
}

uint32_t HeadlessWindow_c::GetPixel(int32_t nX, int32_t nY) const {
  if (nX < 0 || nY < 0 || nX >= m_nFrameWidth || nY >= m_nFrameHeight) return 0;
  uint32_t pixel;
  std::memcpy(&pixel, &m_cFrame[(static_cast<size_t>(nY) * m_nFrameWidth + nX) * 4], 4);
  return pixel;
}

int HeadlessWindow_c::SaveFrameAsPNG(const std::string& sPath) const {
  if (m_cFrame.empty()) return ENODATA;
  // cairo's ARGB32 is the frame's own layout: premultiplied, native-endian words.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, m_nFrameWidth);
  std::vector<uint8_t> cCopy(static_cast<size_t>(stride) * m_nFrameHeight);
  for (int32_t y = 0; y < m_nFrameHeight; ++y)
    std::memcpy(&cCopy[static_cast<size_t>(y) * stride], &m_cFrame[static_cast<size_t>(y) * m_nFrameWidth * 4],
                static_cast<size_t>(m_nFrameWidth) * 4);
  // The surface uses cCopy's memory without owning it, so cCopy must outlive the surface.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(cCopy.data(), CAIRO_FORMAT_ARGB32, m_nFrameWidth, m_nFrameHeight, stride);
  const cairo_status_t status = cairo_surface_write_to_png(surface, sPath.c_str());
  cairo_surface_destroy(surface);
  return status == CAIRO_STATUS_SUCCESS ? 0 : EIO;
}

HeadlessBackend_c::HeadlessBackend_c(int32_t nScreenWidth, int32_t nScreenHeight)
    : m_nScreenWidth(nScreenWidth), m_nScreenHeight(nScreenHeight) {}

HeadlessBackend_c::~HeadlessBackend_c() {
  for (auto& entry : m_cWindows) entry.second->m_pcBackend = nullptr;
}

void HeadlessBackend_c::GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) const {
  o_nWidth = m_nScreenWidth;
  o_nHeight = m_nScreenHeight;
}

std::vector<DisplayMode_s> HeadlessBackend_c::GetDisplayModes() const {
  std::vector<DisplayMode_s> cModes{{m_nScreenWidth, m_nScreenHeight, 60}};
  const DisplayMode_s k_Smaller[] = {{1600, 900, 60}, {1280, 720, 60}, {1024, 768, 60}};
  // A 1280x720 screen lists only itself: 1600 and 1280 are not narrower, and 1024x768 is too tall.
  for (const DisplayMode_s& m : k_Smaller)
    if (m.m_nWidth < m_nScreenWidth && m.m_nHeight <= m_nScreenHeight) cModes.push_back(m);
  return cModes;
}

std::unique_ptr<Window_c> HeadlessBackend_c::CreateWindow(const WindowParams_s& cParams) {
  if (cParams.m_Rect.m_nWidth < 0 || cParams.m_Rect.m_nHeight < 0) return nullptr;
  // Ids are not reused, so an event queued for a destroyed window cannot reach a later one.
  return std::unique_ptr<Window_c>(new HeadlessWindow_c(this, m_nNextId++, cParams));
}

HeadlessWindow_c* HeadlessBackend_c::FindWindow(uint64_t nId) const {
  auto it = m_cWindows.find(nId);
  return it == m_cWindows.end() ? nullptr : it->second;
}

void HeadlessBackend_c::InjectEvent(const WindowEvent_s& cEvent) {
  float fOriginX = 0.0f, fOriginY = 0.0f;
  if (HeadlessWindow_c* window = FindWindow(cEvent.m_nWindow)) {
    fOriginX = static_cast<float>(window->m_Rect.m_nX);
    fOriginY = static_cast<float>(window->m_Rect.m_nY);
  }
  m_cInjected.push_back({cEvent, fOriginX + cEvent.m_fX, fOriginY + cEvent.m_fY});
}

void HeadlessBackend_c::CollectEvents(MessagePump_c& cPump) {
  while (!m_cInjected.empty()) {
    Injected_s cInjected = m_cInjected.front();
    m_cInjected.pop_front();
    WindowEvent_s& e = cInjected.m_cEvent;
    HeadlessWindow_c* window = FindWindow(e.m_nWindow);
    if (window != nullptr) {
      if (window->m_bDragging && e.m_eType == e_WindowEventMouseMove) {
        // Measured from the rectangle at BeginDrag, so rounding does not add up over moves: from x
        // 100, pressed at screen 110, a move to 140 gives 130. The move itself is not posted.
        window->m_Rect.m_nX = window->m_DragStart.m_nX + static_cast<int32_t>(cInjected.m_fScreenX - window->m_fPressX);
        window->m_Rect.m_nY = window->m_DragStart.m_nY + static_cast<int32_t>(cInjected.m_fScreenY - window->m_fPressY);
        continue;
      }
      if (e.m_eType == e_WindowEventMouseUp && e.m_nCode == 0) window->m_bDragging = false;
      // The window may have moved since the injection: screen 110 was 10 in a window at 100, but
      // is -20 once it stands at 130.
      e.m_fX = cInjected.m_fScreenX - static_cast<float>(window->m_Rect.m_nX);
      e.m_fY = cInjected.m_fScreenY - static_cast<float>(window->m_Rect.m_nY);
    }
    if (e.m_eType == e_WindowEventKeyDown || e.m_eType == e_WindowEventKeyUp)
      TrackKey(e.m_nCode, e.m_eType == e_WindowEventKeyDown);
    cPump.PostEvent(e);
    if (e.m_eType == e_WindowEventMouseDown && e.m_nCode == 0) {
      if (window != nullptr) {
        window->m_fPressX = cInjected.m_fScreenX;
        window->m_fPressY = cInjected.m_fScreenY;
      }
      // Stops here so that the press can be handled, and BeginDrag called, before the moves queued
      // behind it are translated.
      break;
    }
  }
}

}  // namespace vkWindow_n
