// The X11 backend, in order:
//   Impl_s, the state shared by the backend and its windows (display, visual,
//   windows by id, cursors), the handlers of a lost connection, placement
//   hints;
//   X11Window_c: placement, showing, capture, drag, cursor, icon and frames
//   put up with XPutImage;
//   the keysym table and KeysymToVirtualKey;
//   X11Backend_c: Open, the screen size and display modes (XRandR),
//   CreateWindow, and CollectEvents, which turns X events into window events
//   and posts one close request once the display is lost.

#include "Platform/Window/X11Backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "Platform/Kernel/DiagnosticLog.h"
#include "Platform/Window/MessagePump.h"

namespace vkWindow_n {

class X11Window_c;

// ---- Impl_s ----
// Shared by the backend and its windows: the connection closes when the last goes.
struct X11Backend_c::Impl_s {
  ~Impl_s() {
    if (m_pDisplay == nullptr) return;
    // After the server has gone the calls below only free memory.
    for (Cursor c : m_aCursors)
      if (c != None) XFreeCursor(m_pDisplay, c);
    XCloseDisplay(m_pDisplay);
  }
  // The font cursor of a shape, made on first use and kept with the connection.
  Cursor GetCursor(WindowCursor_e eCursor) {
    static constexpr unsigned k_aShapes[] = {XC_left_ptr, XC_hand2, XC_xterm, XC_watch};
    const size_t n = static_cast<size_t>(eCursor);
    if (n >= std::size(k_aShapes)) return None;
    if (m_aCursors[n] == None) m_aCursors[n] = XCreateFontCursor(m_pDisplay, k_aShapes[n]);
    return m_aCursors[n];
  }
  Display* m_pDisplay = nullptr;
  int m_nScreen = 0;
  Window m_Root = 0;
  XVisualInfo m_Visual{};  // the visual windows are made on
  bool m_bArgb = false;
  Atom m_WMProtocols = 0, m_WMDelete = 0, m_MotifHints = 0, m_NetWMName = 0, m_UTF8 = 0;
  Atom m_NetWMState = 0, m_StateFullscreen = 0, m_StateMaxVert = 0, m_StateMaxHorz = 0;
  bool m_bShape = false;  // the server has the Shape extension
  std::map<Window, X11Window_c*> m_cWindows;
  Cursor m_aCursors[4] = {None, None, None, None};  // by WindowCursor_e
  bool m_bLost = false;                             // the server went away
  bool m_bLostReported = false;                     // its close request is posted
};

namespace {

int OnIOError(Display*) {
  vkKernel_n::LogLine(vkKernel_n::e_LogError, "Window", "The connection to the X server is lost.\n");
  return 0;
}

// Called by Xlib in place of exit(): the connection is marked broken, and the
// next collection of events asks the program to close.
void OnDisplayLost(Display*, void* pImpl) { static_cast<X11Backend_c::Impl_s*>(pImpl)->m_bLost = true; }

// The program places the window, and once it has a size that size is fixed:
// minimum = maximum, so a window manager grants no other (no resize, no maximise).
void SetPlacementHints(Display* d, Window w, const WindowRect_s& cRect) {
  XSizeHints size{};
  size.flags = PPosition | USPosition;
  size.x = cRect.m_nX;
  size.y = cRect.m_nY;
  if (cRect.m_nWidth > 0 && cRect.m_nHeight > 0) {
    size.flags |= PMinSize | PMaxSize;
    size.min_width = size.max_width = cRect.m_nWidth;
    size.min_height = size.max_height = cRect.m_nHeight;
  }
  XSetWMNormalHints(d, w, &size);
}

}  // namespace

void InstallX11IOErrorHandler() {
  XSetIOErrorHandler(&OnIOError);
  // Xlib writes to its socket without MSG_NOSIGNAL: once the server has gone, a
  // write would end the process with SIGPIPE before the handlers above could run.
  // Ignored, the write fails with EPIPE and Xlib reports the lost connection.
  // Started programs get the default back (vkKernel_n's spawn resets it).
  struct sigaction current = {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

// ---- X11Window_c ----
class X11Window_c : public Window_c {
 public:
  X11Window_c(const std::shared_ptr<X11Backend_c::Impl_s>& pImpl, Window nWindow, const WindowRect_s& cRect)
      : m_pImpl(pImpl), m_nWindow(nWindow), m_Rect(cRect) {
    m_GC = XCreateGC(m_pImpl->m_pDisplay, m_nWindow, 0, nullptr);
    m_pImpl->m_cWindows[m_nWindow] = this;
  }
  ~X11Window_c() override {
    m_pImpl->m_cWindows.erase(m_nWindow);
    if (m_bCapture) XUngrabPointer(m_pImpl->m_pDisplay, CurrentTime);
    XFreeGC(m_pImpl->m_pDisplay, m_GC);
    XDestroyWindow(m_pImpl->m_pDisplay, m_nWindow);
    XFlush(m_pImpl->m_pDisplay);
  }

  uint64_t GetId() const override { return m_nWindow; }

  WindowRect_s GetRect() const override {
    // The window manager may have moved it: ask where it is on the root.
    int x = 0, y = 0;
    Window child;
    WindowRect_s r = m_Rect;
    if (XTranslateCoordinates(m_pImpl->m_pDisplay, m_nWindow, m_pImpl->m_Root, 0, 0, &x, &y, &child)) {
      r.m_nX = x;
      r.m_nY = y;
    }
    return r;
  }

  void Move(const WindowRect_s& cRect) override {
    m_Rect = cRect;
    SetPlacementHints(m_pImpl->m_pDisplay, m_nWindow, cRect);
    XMoveResizeWindow(m_pImpl->m_pDisplay, m_nWindow, cRect.m_nX, cRect.m_nY,
                      static_cast<unsigned>(std::max(1, cRect.m_nWidth)),
                      static_cast<unsigned>(std::max(1, cRect.m_nHeight)));
    XFlush(m_pImpl->m_pDisplay);
  }

  void Show() override {
    if (!m_bShown && !m_cFrame.empty()) {
      // The frame drawn so far is the window's background when it maps: the
      // screen never shows the window empty until its first Expose is answered.
      const Pixmap first =
          XCreatePixmap(m_pImpl->m_pDisplay, m_nWindow, static_cast<unsigned>(m_nFrameWidth),
                        static_cast<unsigned>(m_nFrameHeight), static_cast<unsigned>(m_pImpl->m_Visual.depth));
      PutImage(first);
      XSetWindowBackgroundPixmap(m_pImpl->m_pDisplay, m_nWindow, first);
      XFreePixmap(m_pImpl->m_pDisplay, first);  // the window keeps it while it is the background
      m_bFirstBackground = true;
    }
    XMapRaised(m_pImpl->m_pDisplay, m_nWindow);
    XFlush(m_pImpl->m_pDisplay);
    m_bShown = true;
    m_bMinimized = false;
  }

  void Minimize() override {
    XIconifyWindow(m_pImpl->m_pDisplay, m_nWindow, m_pImpl->m_nScreen);
    XFlush(m_pImpl->m_pDisplay);
    m_bMinimized = true;
  }

  bool IsShown() const override { return m_bShown; }
  bool IsMinimized() const override { return m_bMinimized; }

  void SetCapture(bool bOn) override {
    if (bOn) {
      m_bCapture =
          XGrabPointer(m_pImpl->m_pDisplay, m_nWindow, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                       GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    } else if (m_bCapture) {
      XUngrabPointer(m_pImpl->m_pDisplay, CurrentTime);
      m_bCapture = false;
    }
    XFlush(m_pImpl->m_pDisplay);
  }
  bool HasCapture() const override { return m_bCapture; }

  void BeginDrag() override {
    m_bDragging = true;
    m_DragStart = GetRect();
  }
  bool IsDragging() const override { return m_bDragging; }

  void SetCursor(WindowCursor_e eCursor) override {
    const Cursor c = m_pImpl->GetCursor(eCursor);
    if (c == None) return;
    XDefineCursor(m_pImpl->m_pDisplay, m_nWindow, c);
    XFlush(m_pImpl->m_pDisplay);
    m_eCursor = eCursor;
  }
  WindowCursor_e GetCursor() const override { return m_eCursor; }

  void SetIcon(const std::vector<uint32_t>& cIcon) override {
    Display* d = m_pImpl->m_pDisplay;
    const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
    if (cIcon.size() < 2) {
      XDeleteProperty(d, m_nWindow, icon);
    } else {
      // Format 32 properties travel as longs in Xlib.
      std::vector<long> values(cIcon.begin(), cIcon.end());
      XChangeProperty(d, m_nWindow, icon, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    }
    XFlush(d);
  }

  void Present(const uint8_t* pPixels, int32_t nWidth, int32_t nHeight, int32_t nPitch) override {
    if (pPixels == nullptr || nWidth <= 0 || nHeight <= 0 || nPitch < nWidth * 4) return;
    m_cFrame.resize(static_cast<size_t>(nWidth) * nHeight * 4);
    for (int32_t y = 0; y < nHeight; ++y)
      std::memcpy(&m_cFrame[static_cast<size_t>(y) * nWidth * 4], pPixels + static_cast<size_t>(y) * nPitch,
                  static_cast<size_t>(nWidth) * 4);
    m_nFrameWidth = nWidth;
    m_nFrameHeight = nHeight;
    PutFrame();
  }

  // The server's size of the window. Another size than the program's (a window
  // manager that ignores the fixed size) is asked back, and the window drawn again.
  void OnConfigured(int nWidth, int nHeight) {
    const bool bChanged = nWidth != m_nShownWidth || nHeight != m_nShownHeight;
    m_nShownWidth = nWidth;
    m_nShownHeight = nHeight;
    // Once per size the server reports: a window manager that refuses the request
    // answers with the same size again, which must not be asked back for ever.
    // A new size comes with a new place (a maximise, a fullscreen state): both go back.
    if (bChanged && m_Rect.m_nWidth > 0 && m_Rect.m_nHeight > 0 &&
        (nWidth != m_Rect.m_nWidth || nHeight != m_Rect.m_nHeight))
      XMoveResizeWindow(m_pImpl->m_pDisplay, m_nWindow, m_Rect.m_nX, m_Rect.m_nY,
                        static_cast<unsigned>(m_Rect.m_nWidth), static_cast<unsigned>(m_Rect.m_nHeight));
    else if (m_Rect.m_nWidth > 0 && nWidth == m_Rect.m_nWidth && nHeight == m_Rect.m_nHeight)
      KeepPlace();
    if (bChanged) PutFrame();
  }

  void OnExposed() {
    PutFrame();
    // Mapped with its first frame: from now on no background, the frames are put up.
    if (m_bFirstBackground) XSetWindowBackgroundPixmap(m_pImpl->m_pDisplay, m_nWindow, None);
    m_bFirstBackground = false;
  }

  // Where the window is at its own size is where it goes back to after a size
  // forced on it; a place taken at another size (0,0 of a fullscreen) is not kept.
  void KeepPlace() {
    const WindowRect_s r = GetRect();
    m_Rect.m_nX = r.m_nX;
    m_Rect.m_nY = r.m_nY;
  }

  // A window manager's maximised or fullscreen state is asked off again (the
  // window has one size); the size it forced is undone as any other.
  void OnStateChanged() {
    Display* d = m_pImpl->m_pDisplay;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, m_nWindow, m_pImpl->m_NetWMState, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) != Success)
      return;
    std::vector<Atom> off;
    for (unsigned long i = 0; data != nullptr && format == 32 && i < count; ++i) {
      const Atom a = reinterpret_cast<const Atom*>(data)[i];
      if (a == m_pImpl->m_StateFullscreen || a == m_pImpl->m_StateMaxVert || a == m_pImpl->m_StateMaxHorz)
        off.push_back(a);
    }
    if (data != nullptr) XFree(data);
    for (size_t i = 0; i < off.size(); i += 2) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = m_nWindow;
      e.xclient.message_type = m_pImpl->m_NetWMState;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 0;  // _NET_WM_STATE_REMOVE
      e.xclient.data.l[1] = static_cast<long>(off[i]);
      e.xclient.data.l[2] = i + 1 < off.size() ? static_cast<long>(off[i + 1]) : 0;
      e.xclient.data.l[3] = 1;  // a normal application
      XSendEvent(d, m_pImpl->m_Root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    if (!off.empty()) XFlush(d);
  }

  // Without a compositor (or without per-pixel alpha) a transparent pixel would show
  // black: the window's shape is then the frame's pixels of at least half alpha,
  // as rows of runs, set again only when it changed.
  void ShapeToFrame() {
    if (!m_bShaped) return;
    std::vector<XRectangle> runs;
    for (int32_t y = 0; y < m_nFrameHeight; ++y) {
      const uint8_t* row = &m_cFrame[static_cast<size_t>(y) * m_nFrameWidth * 4];
      for (int32_t x = 0; x < m_nFrameWidth;) {
        while (x < m_nFrameWidth && row[x * 4 + 3] < 0x80) ++x;
        const int32_t start = x;
        while (x < m_nFrameWidth && row[x * 4 + 3] >= 0x80) ++x;
        if (x > start)
          runs.push_back({static_cast<short>(start), static_cast<short>(y), static_cast<unsigned short>(x - start), 1});
      }
    }
    const auto same = [](const XRectangle& a, const XRectangle& b) {
      return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    if (runs.size() == m_cShape.size() && std::equal(runs.begin(), runs.end(), m_cShape.begin(), same)) return;
    m_cShape = std::move(runs);
    XShapeCombineRectangles(m_pImpl->m_pDisplay, m_nWindow, ShapeBounding, 0, 0, m_cShape.data(),
                            static_cast<int>(m_cShape.size()), ShapeSet, YXBanded);
  }

  // The kept frame into the window or a pixmap of its depth.
  void PutImage(Drawable target) {
    XImage* image =
        XCreateImage(m_pImpl->m_pDisplay, m_pImpl->m_Visual.visual, static_cast<unsigned>(m_pImpl->m_Visual.depth),
                     ZPixmap, 0, reinterpret_cast<char*>(m_cFrame.data()), static_cast<unsigned>(m_nFrameWidth),
                     static_cast<unsigned>(m_nFrameHeight), 32, m_nFrameWidth * 4);
    if (image == nullptr) return;
    image->byte_order = LSBFirst;  // the frame's words are little-endian; Xlib swaps for the server
    XPutImage(m_pImpl->m_pDisplay, target, m_GC, image, 0, 0, 0, 0, static_cast<unsigned>(m_nFrameWidth),
              static_cast<unsigned>(m_nFrameHeight));
    image->data = nullptr;  // ours
    XDestroyImage(image);
  }

  // Puts the kept frame up again (Expose, a new size).
  void PutFrame() {
    if (m_cFrame.empty()) return;
    PutImage(m_nWindow);
    ShapeToFrame();
    // Beyond the frame, while the window is larger than it: transparent black, never what was there.
    XSetForeground(m_pImpl->m_pDisplay, m_GC, 0);
    if (m_nShownWidth > m_nFrameWidth)
      XFillRectangle(m_pImpl->m_pDisplay, m_nWindow, m_GC, m_nFrameWidth, 0,
                     static_cast<unsigned>(m_nShownWidth - m_nFrameWidth), static_cast<unsigned>(m_nShownHeight));
    if (m_nShownHeight > m_nFrameHeight)
      XFillRectangle(m_pImpl->m_pDisplay, m_nWindow, m_GC, 0, m_nFrameHeight, static_cast<unsigned>(m_nFrameWidth),
                     static_cast<unsigned>(m_nShownHeight - m_nFrameHeight));
    // Wait for the server to take the frame: whoever reads the window next,
    // on any connection, sees this frame and not the one before.
    XSync(m_pImpl->m_pDisplay, False);
  }

  std::shared_ptr<X11Backend_c::Impl_s> m_pImpl;
  Window m_nWindow;
  GC m_GC;
  WindowRect_s m_Rect;
  bool m_bShown = false;
  bool m_bMinimized = false;
  bool m_bCapture = false;
  bool m_bDragging = false;
  WindowCursor_e m_eCursor = e_WindowCursorArrow;
  int m_nPressRootX = 0, m_nPressRootY = 0;
  WindowRect_s m_DragStart;
  std::vector<uint8_t> m_cFrame;
  int32_t m_nFrameWidth = 0, m_nFrameHeight = 0;
  int32_t m_nShownWidth = 0, m_nShownHeight = 0;  // the size the server last reported
  bool m_bShaped = false;                         // the frame's alpha cuts the window's shape
  bool m_bFirstBackground = false;                // the first frame is the background until the first Expose
  std::vector<XRectangle> m_cShape;               // the shape last set
};

// ---- the keysym table and KeysymToVirtualKey ----
namespace {

struct KeyRange_s {
  KeySym m_nFirst, m_nLast;
  int32_t m_nCode;  // of m_nFirst; the range counts up
};

const KeyRange_s k_KeyRanges[] = {
    {XK_a, XK_z, 0x41}, {XK_A, XK_Z, 0x41}, {XK_0, XK_9, 0x30}, {XK_KP_0, XK_KP_9, 0x60}, {XK_F1, XK_F24, 0x70},
};

const struct {
  KeySym m_nKeysym;
  int32_t m_nCode;
  int32_t m_nTracked;
} k_Keys[] = {
    {XK_BackSpace, 8, 8},
    {XK_Tab, 9, 9},
    {XK_ISO_Left_Tab, 9, 9},
    {XK_Clear, 12, 12},
    {XK_KP_Begin, 12, 12},
    {XK_Return, 13, 13},
    {XK_KP_Enter, 13, 13},
    {XK_Shift_L, 16, 0xA0},
    {XK_Shift_R, 16, 0xA1},
    {XK_Control_L, 17, 0xA2},
    {XK_Control_R, 17, 0xA3},
    {XK_Alt_L, 18, 0xA4},
    {XK_Alt_R, 18, 0xA5},
    {XK_Meta_L, 18, 0xA4},
    {XK_Meta_R, 18, 0xA5},
    {XK_ISO_Level3_Shift, 18, 0xA5},
    {XK_Pause, 19, 19},
    {XK_Caps_Lock, 20, 20},
    {XK_Escape, 27, 27},
    {XK_space, 32, 32},
    {XK_Prior, 33, 33},
    {XK_KP_Prior, 33, 33},
    {XK_Next, 34, 34},
    {XK_KP_Next, 34, 34},
    {XK_End, 35, 35},
    {XK_KP_End, 35, 35},
    {XK_Home, 36, 36},
    {XK_KP_Home, 36, 36},
    {XK_Left, 37, 37},
    {XK_KP_Left, 37, 37},
    {XK_Up, 38, 38},
    {XK_KP_Up, 38, 38},
    {XK_Right, 39, 39},
    {XK_KP_Right, 39, 39},
    {XK_Down, 40, 40},
    {XK_KP_Down, 40, 40},
    {XK_Print, 44, 44},
    {XK_Insert, 45, 45},
    {XK_KP_Insert, 45, 45},
    {XK_Delete, 46, 46},
    {XK_KP_Delete, 46, 46},
    {XK_Help, 47, 47},
    {XK_Super_L, 91, 91},
    {XK_Super_R, 92, 92},
    {XK_Menu, 93, 93},
    {XK_KP_Multiply, 106, 106},
    {XK_KP_Add, 107, 107},
    {XK_KP_Separator, 108, 108},
    {XK_KP_Subtract, 109, 109},
    {XK_KP_Decimal, 110, 110},
    {XK_KP_Divide, 111, 111},
    {XK_Num_Lock, 144, 144},
    {XK_Scroll_Lock, 145, 145},
    {XK_semicolon, 186, 186},
    {XK_equal, 187, 187},
    {XK_comma, 188, 188},
    {XK_minus, 189, 189},
    {XK_period, 190, 190},
    {XK_slash, 191, 191},
    {XK_grave, 192, 192},
    {XK_bracketleft, 219, 219},
    {XK_backslash, 220, 220},
    {XK_bracketright, 221, 221},
    {XK_apostrophe, 222, 222},
    {XK_less, 226, 226},
};

}  // namespace

int32_t X11Backend_c::KeysymToVirtualKey(unsigned long nKeysym, int32_t* o_pnTracked) {
  int32_t nCode = 0, nTracked = 0;
  for (const KeyRange_s& r : k_KeyRanges)
    if (nKeysym >= r.m_nFirst && nKeysym <= r.m_nLast)
      nCode = nTracked = r.m_nCode + static_cast<int32_t>(nKeysym - r.m_nFirst);
  if (nCode == 0)
    for (const auto& k : k_Keys)
      if (k.m_nKeysym == nKeysym) {
        nCode = k.m_nCode;
        nTracked = k.m_nTracked;
        break;
      }
  if (o_pnTracked != nullptr) *o_pnTracked = nTracked;
  return nCode;
}

// ---- X11Backend_c ----
std::unique_ptr<X11Backend_c> X11Backend_c::Open(const char* pzDisplay) {
  Display* pDisplay = XOpenDisplay(pzDisplay);
  if (pDisplay == nullptr) return nullptr;
  std::shared_ptr<Impl_s> pImpl(new Impl_s);
  pImpl->m_pDisplay = pDisplay;
  InstallX11IOErrorHandler();
  XSetIOErrorExitHandler(pDisplay, &OnDisplayLost, pImpl.get());
  pImpl->m_nScreen = DefaultScreen(pDisplay);
  pImpl->m_Root = RootWindow(pDisplay, pImpl->m_nScreen);
  pImpl->m_bArgb = XMatchVisualInfo(pDisplay, pImpl->m_nScreen, 32, TrueColor, &pImpl->m_Visual) != 0;
  if (!pImpl->m_bArgb) {
    pImpl->m_Visual.visual = DefaultVisual(pDisplay, pImpl->m_nScreen);
    pImpl->m_Visual.depth = DefaultDepth(pDisplay, pImpl->m_nScreen);
  }
  pImpl->m_WMProtocols = XInternAtom(pDisplay, "WM_PROTOCOLS", False);
  pImpl->m_WMDelete = XInternAtom(pDisplay, "WM_DELETE_WINDOW", False);
  pImpl->m_MotifHints = XInternAtom(pDisplay, "_MOTIF_WM_HINTS", False);
  pImpl->m_NetWMName = XInternAtom(pDisplay, "_NET_WM_NAME", False);
  pImpl->m_UTF8 = XInternAtom(pDisplay, "UTF8_STRING", False);
  pImpl->m_NetWMState = XInternAtom(pDisplay, "_NET_WM_STATE", False);
  pImpl->m_StateFullscreen = XInternAtom(pDisplay, "_NET_WM_STATE_FULLSCREEN", False);
  pImpl->m_StateMaxVert = XInternAtom(pDisplay, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  pImpl->m_StateMaxHorz = XInternAtom(pDisplay, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  int nShapeEvent = 0, nShapeError = 0;
  pImpl->m_bShape = XShapeQueryExtension(pDisplay, &nShapeEvent, &nShapeError) != 0;
  // Held keys repeat as presses only, as Windows sends them.
  Bool bSupported = False;
  XkbSetDetectableAutoRepeat(pDisplay, True, &bSupported);
  return std::unique_ptr<X11Backend_c>(new X11Backend_c(pImpl));
}

X11Backend_c::X11Backend_c(std::shared_ptr<Impl_s> pImpl) : m_pImpl(std::move(pImpl)) {}

X11Backend_c::~X11Backend_c() = default;

int X11Backend_c::GetEventFd() const { return m_pImpl->m_bLost ? -1 : ConnectionNumber(m_pImpl->m_pDisplay); }

bool X11Backend_c::IsDisplayLost() const { return m_pImpl->m_bLost; }

bool X11Backend_c::HasArgbVisual() const { return m_pImpl->m_bArgb; }

void* X11Backend_c::GetNativeDisplay() const { return m_pImpl->m_pDisplay; }

bool X11Backend_c::HasPendingEvents() {
  if (m_pImpl->m_bLost) return !m_pImpl->m_bLostReported;
  return XEventsQueued(m_pImpl->m_pDisplay, QueuedAlready) > 0;
}

void X11Backend_c::GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) const {
  Display* d = m_pImpl->m_pDisplay;
  o_nWidth = DisplayWidth(d, m_pImpl->m_nScreen);
  o_nHeight = DisplayHeight(d, m_pImpl->m_nScreen);
  int nEvent = 0, nError = 0;
  if (!XRRQueryExtension(d, &nEvent, &nError)) return;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, m_pImpl->m_Root);
  if (res == nullptr) return;
  const RROutput primary = XRRGetOutputPrimary(d, m_pImpl->m_Root);
  bool bFound = false;
  for (int pass = 0; pass < 2 && !bFound; ++pass) {
    for (int i = 0; i < res->noutput && !bFound; ++i) {
      if (pass == 0 && res->outputs[i] != primary) continue;
      XRROutputInfo* output = XRRGetOutputInfo(d, res, res->outputs[i]);
      if (output == nullptr) continue;
      if (output->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, output->crtc)) {
          if (crtc->width > 0 && crtc->height > 0) {
            o_nWidth = static_cast<int32_t>(crtc->width);
            o_nHeight = static_cast<int32_t>(crtc->height);
            bFound = true;
          }
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(output);
    }
  }
  XRRFreeScreenResources(res);
}

std::vector<DisplayMode_s> X11Backend_c::GetDisplayModes() const {
  std::vector<DisplayMode_s> cModes;
  Display* d = m_pImpl->m_pDisplay;
  int nEvent = 0, nError = 0;
  if (XRRQueryExtension(d, &nEvent, &nError)) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, m_pImpl->m_Root)) {
      for (int i = 0; i < res->nmode; ++i) {
        const XRRModeInfo& m = res->modes[i];
        const double total = static_cast<double>(m.hTotal) * m.vTotal;
        const int32_t nRate = total > 0 ? static_cast<int32_t>(m.dotClock / total + 0.5) : 0;
        cModes.push_back({static_cast<int32_t>(m.width), static_cast<int32_t>(m.height), nRate});
      }
      XRRFreeScreenResources(res);
    }
  }
  if (cModes.empty()) {
    DisplayMode_s cScreen;
    GetScreenSize(cScreen.m_nWidth, cScreen.m_nHeight);
    cModes.push_back(cScreen);
  }
  std::sort(cModes.begin(), cModes.end(), [](const DisplayMode_s& a, const DisplayMode_s& b) {
    if (a.m_nWidth != b.m_nWidth) return a.m_nWidth > b.m_nWidth;
    if (a.m_nHeight != b.m_nHeight) return a.m_nHeight > b.m_nHeight;
    return a.m_nRefreshRate > b.m_nRefreshRate;
  });
  cModes.erase(std::unique(cModes.begin(), cModes.end(),
                           [](const DisplayMode_s& a, const DisplayMode_s& b) {
                             return a.m_nWidth == b.m_nWidth && a.m_nHeight == b.m_nHeight &&
                                    a.m_nRefreshRate == b.m_nRefreshRate;
                           }),
               cModes.end());
  return cModes;
}

std::unique_ptr<Window_c> X11Backend_c::CreateWindow(const WindowParams_s& cParams) {
  Display* d = m_pImpl->m_pDisplay;
  if (cParams.m_Rect.m_nWidth < 0 || cParams.m_Rect.m_nHeight < 0) return nullptr;
  XSetWindowAttributes attributes{};
  // A visual other than the parent's needs its own colormap and border pixel.
  attributes.colormap = XCreateColormap(d, m_pImpl->m_Root, m_pImpl->m_Visual.visual, AllocNone);
  attributes.border_pixel = 0;
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          KeyPressMask | KeyReleaseMask | FocusChangeMask | PropertyChangeMask;
  const Window nWindow = XCreateWindow(d, m_pImpl->m_Root, cParams.m_Rect.m_nX, cParams.m_Rect.m_nY,
                                       static_cast<unsigned>(std::max(1, cParams.m_Rect.m_nWidth)),
                                       static_cast<unsigned>(std::max(1, cParams.m_Rect.m_nHeight)), 0,
                                       m_pImpl->m_Visual.depth, InputOutput, m_pImpl->m_Visual.visual,
                                       CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask, &attributes);
  XFreeColormap(d, attributes.colormap);  // the window keeps it while it lives
  if (nWindow == 0) return nullptr;
  XSetWMProtocols(d, nWindow, &m_pImpl->m_WMDelete, 1);
  // No decorations: flags MWM_HINTS_DECORATIONS, decorations 0.
  const long motif[5] = {2, 0, 0, 0, 0};
  XChangeProperty(d, nWindow, m_pImpl->m_MotifHints, m_pImpl->m_MotifHints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  XStoreName(d, nWindow, cParams.m_sTitle.c_str());
  XChangeProperty(d, nWindow, m_pImpl->m_NetWMName, m_pImpl->m_UTF8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(cParams.m_sTitle.data()),
                  static_cast<int>(cParams.m_sTitle.size()));
  std::string sClass = cParams.m_sClassName.empty() ? std::string("Window") : cParams.m_sClassName;
  XClassHint hint;
  hint.res_name = sClass.data();
  hint.res_class = sClass.data();
  XSetClassHint(d, nWindow, &hint);
  SetPlacementHints(d, nWindow, cParams.m_Rect);
  XFlush(d);
  std::unique_ptr<X11Window_c> window(new X11Window_c(m_pImpl, nWindow, cParams.m_Rect));
  window->m_bShaped = m_pImpl->m_bShape && (!m_pImpl->m_bArgb || !HasCompositor());
  return window;
}

bool X11Backend_c::HasCompositor() const {
  const std::string name = "_NET_WM_CM_S" + std::to_string(m_pImpl->m_nScreen);
  return XGetSelectionOwner(m_pImpl->m_pDisplay, XInternAtom(m_pImpl->m_pDisplay, name.c_str(), False)) != 0;
}

bool X11Backend_c::IsShapedWindow(const Window_c& cWindow) const {
  auto it = m_pImpl->m_cWindows.find(static_cast<Window>(cWindow.GetId()));
  return it != m_pImpl->m_cWindows.end() && it->second->m_bShaped;
}

void X11Backend_c::CollectEvents(MessagePump_c& cPump) {
  Display* d = m_pImpl->m_pDisplay;
  while (!m_pImpl->m_bLost && XPending(d) > 0) {
    XEvent x;
    XNextEvent(d, &x);
    auto it = m_pImpl->m_cWindows.find(x.xany.window);
    if (it == m_pImpl->m_cWindows.end()) continue;
    X11Window_c* window = it->second;
    WindowEvent_s e;
    e.m_nWindow = window->m_nWindow;
    switch (x.type) {
      case Expose:
        if (x.xexpose.count == 0) window->OnExposed();
        continue;
      case ConfigureNotify:
        window->OnConfigured(x.xconfigure.width, x.xconfigure.height);
        continue;
      case ClientMessage:
        if (x.xclient.message_type != m_pImpl->m_WMProtocols ||
            static_cast<Atom>(x.xclient.data.l[0]) != m_pImpl->m_WMDelete)
          continue;
        e.m_eType = e_WindowEventClose;
        break;
      case FocusOut:
        ReleaseAllKeys();
        continue;
      case PropertyNotify:
        if (x.xproperty.atom == m_pImpl->m_NetWMState) window->OnStateChanged();
        continue;
      case MotionNotify:
        if (window->m_bDragging) {
          WindowRect_s r = window->m_DragStart;
          r.m_nX += x.xmotion.x_root - window->m_nPressRootX;
          r.m_nY += x.xmotion.y_root - window->m_nPressRootY;
          window->m_Rect = r;
          XMoveWindow(d, window->m_nWindow, r.m_nX, r.m_nY);
          continue;
        }
        e.m_eType = e_WindowEventMouseMove;
        e.m_fX = static_cast<float>(x.xmotion.x);
        e.m_fY = static_cast<float>(x.xmotion.y);
        break;
      case ButtonPress:
      case ButtonRelease: {
        const bool bDown = x.type == ButtonPress;
        e.m_fX = static_cast<float>(x.xbutton.x);
        e.m_fY = static_cast<float>(x.xbutton.y);
        if (x.xbutton.button == Button4 || x.xbutton.button == Button5) {
          if (!bDown) continue;
          e.m_eType = e_WindowEventMouseWheel;
          e.m_nCode = x.xbutton.button == Button4 ? 120 : -120;
          break;
        }
        if (x.xbutton.button != Button1) continue;  // the left button only
        e.m_eType = bDown ? e_WindowEventMouseDown : e_WindowEventMouseUp;
        if (bDown) {
          window->m_nPressRootX = x.xbutton.x_root;
          window->m_nPressRootY = x.xbutton.y_root;
        } else {
          window->m_bDragging = false;
        }
        break;
      }
      case KeyPress:
      case KeyRelease: {
        KeySym nKeysym = XLookupKeysym(&x.xkey, 0);
        // With Num Lock the keypad's second level holds the digits.
        if (IsKeypadKey(nKeysym) && (x.xkey.state & Mod2Mask) != 0) {
          const KeySym nShifted = XLookupKeysym(&x.xkey, 1);
          if (nShifted != NoSymbol) nKeysym = nShifted;
        }
        int32_t nTracked = 0;
        e.m_nCode = KeysymToVirtualKey(nKeysym, &nTracked);
        if (e.m_nCode == 0) continue;
        e.m_eType = x.type == KeyPress ? e_WindowEventKeyDown : e_WindowEventKeyUp;
        TrackKey(nTracked, x.type == KeyPress);
        break;
      }
      default:
        continue;
    }
    cPump.PostEvent(e);
    if (e.m_eType == e_WindowEventMouseDown) break;
  }
  if (m_pImpl->m_bLost && !m_pImpl->m_bLostReported) {
    // As the window's close: the program ends the way it does then.
    m_pImpl->m_bLostReported = true;
    WindowEvent_s e;
    e.m_eType = e_WindowEventClose;
    cPump.PostEvent(e);
  }
}

}  // namespace vkWindow_n
