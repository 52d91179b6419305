/*
 * Forwards four application hooks through one process-wide table of function pointers. Each
 * forwarder reads the table when it is called, so a newly installed set takes effect from the next
 * call. The table starts out filled and SetAppServices replaces null members, which is why the
 * forwarders call without a null check.
 */
#include "CoreDebug/AppServices.h"

#include "CoreDebug/Assert.h"

namespace {
// The dialog's default button: "Attempt to Continue", or "Quit" where that button is hidden.
int HeadlessHandleAssert() {
  // The flags belong to the assertion whose handler is running on this thread; with none running
  // they are 0 and the answer is to continue.
  return (GetAssertCallFlags() & (e_AssertFatal | e_AssertNoContinue)) ? e_HandleAssertQuit : e_HandleAssertContinue;
}
int HeadlessShowCrashDialog() { return e_CrashDialogDoNotSend; }
void HeadlessAddPatcherCrashInfo(HTTPSubmit_c&) {}
void HeadlessPatcherCrash(ExceptionPointers_s*) {}

constexpr AppServices_s k_Headless = {HeadlessHandleAssert, HeadlessShowCrashDialog, HeadlessAddPatcherCrashInfo,
                                      HeadlessPatcherCrash};

AppServices_s& Installed() {
  static AppServices_s s_Services = k_Headless;
  return s_Services;
}
}  // namespace

AppServices_s SetAppServices(const AppServices_s& services) {
  AppServices_s& installed = Installed();
  // Copied by value before the members change, so passing the result back to SetAppServices
  // restores the earlier set.
  const AppServices_s previous = installed;
  installed.m_pfnHandleAssert = services.m_pfnHandleAssert ? services.m_pfnHandleAssert : k_Headless.m_pfnHandleAssert;
  installed.m_pfnShowCrashDialog =
      services.m_pfnShowCrashDialog ? services.m_pfnShowCrashDialog : k_Headless.m_pfnShowCrashDialog;
  installed.m_pfnAddPatcherCrashInfo =
      services.m_pfnAddPatcherCrashInfo ? services.m_pfnAddPatcherCrashInfo : k_Headless.m_pfnAddPatcherCrashInfo;
  installed.m_pfnPatcherCrash = services.m_pfnPatcherCrash ? services.m_pfnPatcherCrash : k_Headless.m_pfnPatcherCrash;
  return previous;
}

const AppServices_s& GetAppServices() { return Installed(); }

int HandleAssert() { return Installed().m_pfnHandleAssert(); }

int ShowCrashDialog() { return Installed().m_pfnShowCrashDialog(); }

void AddPatcherCrashInfo(HTTPSubmit_c& report) { Installed().m_pfnAddPatcherCrashInfo(report); }

void PatcherCrash(ExceptionPointers_s* exception) { Installed().m_pfnPatcherCrash(exception); }
