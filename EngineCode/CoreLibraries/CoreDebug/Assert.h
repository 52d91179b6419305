#pragma once
// Assertion calls. A failing check calls AssertFailed with its text, source file,
// line and flags; each call site reports once per run. What an assertion does
// beyond that (report, dialog, bug report) is an assertion handler installed by
// the diagnostics layer; the default one prints the failure to stderr.

#include <cstdint>

enum AssertFlags_e : uint32_t {
  e_AssertSilent = 0x1,          // no dialog: report and continue, report sent in the background
  e_AssertFatal = 0x2,           // the process ends after the report unless debugging
  e_AssertNoContinue = 0x4,      // the dialog hides "Attempt to Continue"
  e_AssertNoBugReport = 0x8,     // no bug report for this assertion
  e_AssertReturnOnDebug = 0x10,  // on "Debug" return 2 to the call site
};

enum AssertResult_e : int {
  e_AssertContinue = 1,
  e_AssertBreak = 2,
};

// Handles a first failure at a site; returns 1 (continue) or 2 (break).
using AssertHandler_t = int (*)(const char* message, const char* file, int32_t line, uint32_t flags);

// Installs an assertion handler (null restores the default); returns the previous one.
AssertHandler_t SetAssertHandler(AssertHandler_t handler);
// Called instead of the handler for a site that has fired before (none by
// default), so the error state can describe the last assertion; AssertFailed
// then returns 1. Returns the previous one.
using AssertRepeatHandler_t = void (*)(const char* message, const char* file, int32_t line, uint32_t flags);
AssertRepeatHandler_t SetAssertRepeatHandler(AssertRepeatHandler_t handler);

// 1 = continue, 2 = the caller breaks into the debugger. A call site that has
// fired once returns 1 at once afterwards; a site is its file, line and
// function together (AssertFailed: the function's name is empty).
int AssertFailed(const char* message, const char* file, int32_t line, uint32_t flags);
int AssertFailedIn(const char* message, const char* file, int32_t line, uint32_t flags, const char* function);
int AssertFailedWide(const char16_t* message, const char16_t* file, int32_t line, uint32_t flags);

// The return address into the call site of the AssertFailed call running on
// this thread (0 outside one); handlers key on it when no stack is captured.
uintptr_t GetAssertCallSite();
// The flags of the AssertFailed call running on this thread (0 outside one);
// a dialog reads them to hide "Attempt to Continue".
uint32_t GetAssertCallFlags();

// Forgets which sites have fired (tests).
void AssertResetSites();

// True while a debugger (tracer) is attached to the process.
bool vkIsDebuggerAttached();

// Breaks into an attached debugger; does nothing without one.
void vkDebugBreak();

// Reports a failed check from the site given by the caller (a fixed source name
// and line, so reports name the same site on every build, or __FILE__/__LINE__)
// and breaks into an attached debugger when the answer asks for it. Evaluates to
// the condition, so a caller can refuse an operation whose preconditions fail.
// Always inlined: report handlers key a site on the return address of the
// AssertFailed call, which must lie in the caller's code.
// The function's name comes from the call site, so that checks of two
// functions naming one file and line are two sites.
[[gnu::always_inline]] inline bool vkCheckAtSite(bool ok, const char* text, const char* file, int32_t line,
                                                 uint32_t flags = e_AssertReturnOnDebug,
                                                 const char* function = __builtin_FUNCTION()) {
  if (!ok && AssertFailedIn(text, file, line, flags, function) == e_AssertBreak) vkDebugBreak();
  return ok;
}

#define vkCheckAt(cond, text, file, line) vkCheckAtSite(static_cast<bool>(cond), (text), (file), (line))
#define vkCheckAtFlags(cond, text, file, line, flags) \
  vkCheckAtSite(static_cast<bool>(cond), (text), (file), (line), (flags))

// Reports from the given site unconditionally.
[[gnu::always_inline]] inline void vkReportAt(const char* text, const char* file, int32_t line,
                                              uint32_t flags = e_AssertReturnOnDebug,
                                              const char* function = __builtin_FUNCTION()) {
  vkCheckAtSite(false, text, file, line, flags, function);
}

#define vkAssert(cond)                            \
  do {                                            \
    vkCheckAt((cond), #cond, __FILE__, __LINE__); \
  } while (0)

#define vkAssertMsg(cond, msg)                    \
  do {                                            \
    vkCheckAt((cond), (msg), __FILE__, __LINE__); \
  } while (0)

#define vkAssertFlags(cond, flags)                              \
  do {                                                          \
    vkCheckAtFlags((cond), #cond, __FILE__, __LINE__, (flags)); \
  } while (0)

// Reports from one fixed site, "CoreDebug\vkAssert" line 36.
#define vkAssertMessage(msg) vkReportAt((msg), "CoreDebug\\vkAssert", 36)
