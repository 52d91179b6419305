/*
 * Sends a failed assertion to a replaceable handler the first time its site fires, and to an
 * optional repeat handler after that. The entry points take their own return address and pass it
 * to AssertFailedAt, which records the site under a lock and picks the handler. While the main
 * handler runs, the call site and flags can be read on the same thread through the two getters.
 * AssertResetSites makes every site count as new again.
 */
#include "CoreDebug/Assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "CoreDebug/DebugPrint.h"
#include "Platform/Kernel/Debugger.h"

namespace {
int DefaultHandler(const char* message, const char* file, int32_t line, uint32_t flags) {
  // Straight to stderr as well: the log may still hold its all-zero settings.
  fprintf(stderr, "Assertion failed: %s (%s %d)\n", message ? message : "", file ? file : "", line);
  dbPrint(DB_ERROR, "Assert", "Assertion failed: %s (%s %d)\n", message ? message : "", file ? file : "", line);
  // _Exit runs no destructors or atexit handlers and need not flush streams, hence the explicit
  // flush.
  if (flags & e_AssertFatal) {
    fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  return e_AssertContinue;
}

std::atomic<AssertHandler_t> g_handler{&DefaultHandler};
// Null means that repeats pass silently; g_handler, in contrast, never holds null.
std::atomic<AssertRepeatHandler_t> g_repeatHandler{nullptr};
thread_local uintptr_t t_nCallSite = 0;
thread_local uint32_t t_nCallFlags = 0;

// Built on first use, so an assertion raised while other static objects are being constructed
// finds a working mutex.
std::mutex& SitesLock() {
  static std::mutex m;
  return m;
}
// The call sites that have fired: file, line and function together, so that
// two checks sharing a file and line fire apart while one check that the
// compiler copied into several callers (inlined) or templates stays one site.
using Site_t = std::tuple<std::string, int32_t, std::string>;
std::set<Site_t>& Sites() {
  static std::set<Site_t> s;
  return s;
}

// Inlined, so that the handler runs in a frame of the entry point (handlers
// find the caller's frames after it).
[[gnu::always_inline]] inline int AssertFailedAt(uintptr_t returnAddress, const char* message, const char* file,
                                                 int32_t line, uint32_t flags, const char* function) {
  bool repeat = false;
  {
    // The lock ends with this block, before a handler is called: a handler that asserts or resets
    // the sites would otherwise block on a mutex its own thread holds.
    std::lock_guard<std::mutex> lock(SitesLock());
    repeat = !Sites().emplace(file ? file : "", line, function ? function : "").second;
  }
  if (repeat) {
    if (AssertRepeatHandler_t handler = g_repeatHandler.load()) handler(message, file, line, flags);
    return e_AssertContinue;
  }
  // Saved and put back so that an assertion raised inside the handler does not leave its own
  // values behind for the outer one.
  const uintptr_t outer = t_nCallSite;
  const uint32_t outerFlags = t_nCallFlags;
  t_nCallSite = returnAddress;
  t_nCallFlags = flags;
  const int result = g_handler.load()(message, file, line, flags);
  t_nCallSite = outer;
  t_nCallFlags = outerFlags;
  return result;
}

// Converts UTF-16 to UTF-8; null gives an empty string. The pair D83D DE00 becomes 0x10000 + (0x3D
// << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
std::string Narrow(const char16_t* w) {
  std::string out;
  if (w == nullptr) return out;
  for (const char16_t* p = w; *p; ++p) {
    uint32_t c = *p;
    // Reading p[1] stays inside the string: *p is not the terminator, so p[1] is at worst the
    // terminator, which fails the range test.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner becomes the replacement character, so the output stays
      // valid UTF-8.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

AssertHandler_t SetAssertHandler(AssertHandler_t handler) {
  return g_handler.exchange(handler ? handler : &DefaultHandler);
}

AssertRepeatHandler_t SetAssertRepeatHandler(AssertRepeatHandler_t handler) {
  return g_repeatHandler.exchange(handler);
}

// Kept out of line so that the return address lies in the code that asserted. With an empty
// function name, checks sharing a file and line count as one site here.
__attribute__((noinline)) int AssertFailed(const char* message, const char* file, int32_t line, uint32_t flags) {
  return AssertFailedAt(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), message, file, line, flags, "");
}

__attribute__((noinline)) int AssertFailedIn(const char* message, const char* file, int32_t line, uint32_t flags,
                                             const char* function) {
  return AssertFailedAt(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), message, file, line, flags, function);
}

uintptr_t GetAssertCallSite() { return t_nCallSite; }
uint32_t GetAssertCallFlags() { return t_nCallFlags; }

__attribute__((noinline)) int AssertFailedWide(const char16_t* message, const char16_t* file, int32_t line,
                                               uint32_t flags) {
  // Taken here because going through AssertFailed would yield an address inside this function. The
  // narrowed strings live only until the handler returns.
  const uintptr_t site = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  std::string m = Narrow(message);
  std::string f = Narrow(file);
  return AssertFailedAt(site, m.c_str(), f.c_str(), line, flags, "");
}

void AssertResetSites() {
  std::lock_guard<std::mutex> lock(SitesLock());
  Sites().clear();
}

bool vkIsDebuggerAttached() { return vkKernel_n::IsDebuggerAttached(); }

void vkDebugBreak() {
  // Without a debugger this does nothing, so no breakpoint is raised with nobody to catch it.
  if (vkIsDebuggerAttached()) vkKernel_n::RaiseBreakpoint();
}
