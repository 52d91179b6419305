#pragma once
// The full assertion report behind AssertFailed: the process-wide error-handler
// state (last assertion's message, source, flags, call stack, the dialog's
// comment and e-mail), the once-per-site list, the minidump, the dialog's
// decision and the bug report. Install it with InstallAssertReporting.
//
// Dialogs have no window of their own here: their text goes to the log and stderr, and the
// answer comes from the answer policy: the environment ("VK_ASSERT_ANSWER":
// continue, debug or quit; "VK_CRASH_DIALOG_ANSWER": send or donotsend) when
// set, else the application's dialog service (whose headless default is the
// default button). A fatal assertion, or one with e_AssertNoContinue, has no
// "Attempt to Continue": the environment's "continue" and the headless default
// both quit it.

#include <cstdint>

// Exit code of a fatal assertion.
constexpr int k_FatalAssertExitCode = 3;

// Installs the full report as the assertion handler; returns the previous handler.
using AssertHandler_t = int (*)(const char* message, const char* file, int32_t line, uint32_t flags);
AssertHandler_t InstallAssertReporting();
// The handler itself (what AssertFailed runs for a first failure at a site).
int ReportingAssertHandler(const char* message, const char* file, int32_t line, uint32_t flags);

// Getters for the dialog and the reports.
const char* GetAssertMessage();
const char* GetAssertFile();
int32_t GetAssertLine();
int GetAssertCallstackCount();
// The line text, or null past the count.
const char* GetAssertCallstackLine(int index);
// 0 past the count.
uintptr_t GetAssertCallstackAddress(int index);
uint32_t GetAssertFlags();
bool IsInAssertion();

// Setters used by the dialogs: a null text stores the empty text, longer text is cut.
void SetErrorUserComment(const char* text);
void SetErrorUserEmail(const char* text);
void SetErrorReportType(const char* text);
const char* GetErrorUserComment();
const char* GetErrorUserEmail();
const char* GetErrorReportType();
// Suppresses the bug report of the current assertion.
void DisableBugReport();

// The frames the next assertion of this thread stores instead of its own stack
// (a crash helper's signal assertion describes the crashed thread); 0 clears.
void SetNextAssertFrames(const uintptr_t* frames, int count);

// Builds and sends the report of the stored assertion.
void ReportAssert();

// The assertion lock (recursive), shared with minidump writing.
void LockAssertion();
void UnlockAssertion();

// Answer policy: the value of `variable` as a dialog answer, or `fallback` when
// it is unset or unknown. Known words: continue 1, debug 2, quit 3, donotsend 4,
// send 5; digits are taken as they stand.
int GetDialogAnswer(const char* variable, int fallback);
// The same reading of a text (a setting's value): `fallback` when null, empty or unknown.
int ParseDialogAnswer(const char* text, int fallback);
// A message box: the caption and text go to the log (level 5) and stderr, and
// to the message-box window when one is set (it shows the box where a display
// exists and returns the answer, 0 when none showed). `flags` as the window's
// (the error icon by default).
constexpr uint32_t k_nMessageBoxIconError = 0x10;
using MessageBoxWindow_t = int (*)(const char* caption, const char* text, uint32_t flags);
void SetMessageBoxWindow(MessageBoxWindow_t window);
void ShowMessageBox(const char* caption, const char* text, uint32_t flags = k_nMessageBoxIconError);
