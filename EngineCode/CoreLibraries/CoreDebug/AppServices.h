#pragma once
// Services the core calls in the application: the assertion and crash dialogs,
// the patcher's additions to bug reports and its crash filter. The application
// installs them at start-up, before other threads run; until then, and in
// programs without the application, headless defaults answer: an assertion
// continues, unless it is fatal or hides "Attempt to Continue", which quits;
// the crash dialog declines to send, nothing is added to a report, and the
// crash filter does nothing.

class HTTPSubmit_c;
struct ExceptionPointers_s;

// Results of HandleAssert that AssertFailed acts on.
enum HandleAssertResult_e : int {
  e_HandleAssertContinue = 1,  // "Attempt to Continue"
  e_HandleAssertDebug = 2,     // "Debug"
  e_HandleAssertQuit = 3,      // "Quit"
};

// Results of ShowCrashDialog; a report is sent only on e_CrashDialogSend.
enum CrashDialogResult_e : int {
  e_CrashDialogDoNotSend = 4,
  e_CrashDialogSend = 5,
};

struct AppServices_s {
  int (*m_pfnHandleAssert)();
  int (*m_pfnShowCrashDialog)();
  // Only adds properties and attachments to the report under construction.
  void (*m_pfnAddPatcherCrashInfo)(HTTPSubmit_c& report);
  // The process-wide crash filter; it reports the crash and ends the process.
  void (*m_pfnPatcherCrash)(ExceptionPointers_s* exception);
};

// Installs the application's services; null members select the headless defaults.
// Returns the services installed before.
AppServices_s SetAppServices(const AppServices_s& services);
// The installed services (headless defaults where none was installed).
const AppServices_s& GetAppServices();

// Calls through the installed services.
int HandleAssert();
int ShowCrashDialog();
void AddPatcherCrashInfo(HTTPSubmit_c& report);
void PatcherCrash(ExceptionPointers_s* exception);
