// The patcher's script functions: their registration in table order and the
// functions that do more than read a field (selections are in Selections.cpp).

#include "UpdateManager/ASPatcher/ASPatcher.h"

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreUtils/DirectX11Check.h"
#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/GeometricTypes.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/Threads.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Callbacks/SFCallback.h"

namespace {

// Null until SetPatchRequests is called, and requests made meanwhile are dropped. The object is
// not owned here, and since callers load the pointer without a common lock, it must outlive any
// call already under way when the pointer is replaced.
std::atomic<PatcherPatchRequests_i*> s_pPatchRequests{nullptr};
// Never null: SetURLOpener swaps a null for the default, which is why ShowExternalURL can call it
// unchecked.
std::atomic<PatcherURLOpener_t> s_fnURLOpener{&ASPatcher::OpenURLWithDesktop};

bool StartsWithNoCase(const std::string& cText, const char* pzPrefix) {
  for (size_t i = 0; pzPrefix[i] != '\0'; ++i)
    if (i >= cText.size() || std::tolower(static_cast<unsigned char>(cText[i])) != pzPrefix[i]) return false;
  return true;
}

// Looks the value up afresh on each call, so a script's getter sees what the last setter stored,
// whoever made the change.
Variant Setting(const String& cName) { return DistributedValue_c::GetDValue(cName); }

}  // namespace

// ---- Registration ----

void ASPatcher::RegisterFunctions() {
  // Each call pairs the name a script uses with the member that answers it. Renaming a string
  // breaks the movies that call it; renaming a member does not.
  SFActionScriptInterface& i = *GetInterface();
  RegisterSFCallback(i, String("GetPatchStarted"), this, &ASPatcher::GetPatchStarted);
  RegisterSFCallback(i, String("GetProgress"), this, &ASPatcher::GetProgress);
  RegisterSFCallback(i, String("GetTotalDownloadSize"), this, &ASPatcher::GetTotalDownloadSize);
  RegisterSFCallback(i, String("GetShowEULAFlag"), this, &ASPatcher::GetShowEULAFlag);
  RegisterSFCallback(i, String("GetEULAText"), this, &ASPatcher::GetEULAText);
  RegisterSFCallback(i, String("RequestEULA"), this, &ASPatcher::RequestEULA);
  RegisterSFCallback(i, String("GetLanguageCount"), this, &ASPatcher::GetLanguageCount);
  RegisterSFCallback(i, String("GetLanguageName"), this, &ASPatcher::GetLanguageName);
  RegisterSFCallback(i, String("GetLanguageCode"), this, &ASPatcher::GetLanguageCode);
  RegisterSFCallback(i, String("GetLanguageSelection"), this, &ASPatcher::GetLanguageSelection);
  RegisterSFCallback(i, String("SelectLanguage"), this, &ASPatcher::SelectLanguage);
  RegisterSFCallback(i, String("GetAudioLanguageCount"), this, &ASPatcher::GetAudioLanguageCount);
  RegisterSFCallback(i, String("GetAudioLanguageName"), this, &ASPatcher::GetAudioLanguageName);
  RegisterSFCallback(i, String("GetAudioLanguageSelection"), this, &ASPatcher::GetAudioLanguageSelection);
  RegisterSFCallback(i, String("SelectAudioLanguage"), this, &ASPatcher::SelectAudioLanguage);
  RegisterSFCallback(i, String("CheckForDirectX11Hardware"), this, &ASPatcher::CheckForDirectX11Hardware);
  RegisterSFCallback(i, String("GetScreenResX"), this, &ASPatcher::GetScreenResX);
  RegisterSFCallback(i, String("GetScreenResY"), this, &ASPatcher::GetScreenResY);
  RegisterSFCallback(i, String("GetDisplayModeCount"), this, &ASPatcher::GetDisplayModeCount);
  RegisterSFCallback(i, String("GetDisplayModeWidth"), this, &ASPatcher::GetDisplayModeWidth);
  RegisterSFCallback(i, String("GetDisplayModeHeight"), this, &ASPatcher::GetDisplayModeHeight);
  RegisterSFCallback(i, String("GetScreenModeSelection"), this, &ASPatcher::GetScreenModeSelection);
  RegisterSFCallback(i, String("SelectScreenMode"), this, &ASPatcher::SelectScreenMode);
  RegisterSFCallback(i, String("GetOptionIPointX"), this, &ASPatcher::GetOptionIPointX);
  RegisterSFCallback(i, String("GetOptionIPointY"), this, &ASPatcher::GetOptionIPointY);
  RegisterSFCallback(i, String("SetOptionIPoint"), this, &ASPatcher::SetOptionIPoint);
  RegisterSFCallback(i, String("GetOptionBool"), this, &ASPatcher::GetOptionBool);
  RegisterSFCallback(i, String("SetOptionBool"), this, &ASPatcher::SetOptionBool);
  RegisterSFCallback(i, String("GetOptionInt"), this, &ASPatcher::GetOptionInt);
  RegisterSFCallback(i, String("SetOptionInt"), this, &ASPatcher::SetOptionInt);
  RegisterSFCallback(i, String("GetOptionString"), this, &ASPatcher::GetOptionString);
  RegisterSFCallback(i, String("SetOptionString"), this, &ASPatcher::SetOptionString);
  RegisterSFCallback(i, String("GetBundleCount"), this, &ASPatcher::GetBundleCount);
  RegisterSFCallback(i, String("GetBundleName"), this, &ASPatcher::GetBundleName);
  RegisterSFCallback(i, String("IsBundleSelected"), this, &ASPatcher::IsBundleSelected);
  RegisterSFCallback(i, String("IsBundleMandatory"), this, &ASPatcher::IsBundleMandatory);
  RegisterSFCallback(i, String("ActivateBundle"), this, &ASPatcher::ActivateBundle);
  RegisterSFCallback(i, String("Cancel"), this, &ASPatcher::Cancel);
  RegisterSFCallback(i, String("StartGame"), this, &ASPatcher::StartGame);
  RegisterSFCallback(i, String("ShowExternalURL"), this, &ASPatcher::ShowExternalURL);
  RegisterSFCallback(i, String("BeginMoveWindow"), this, &ASPatcher::BeginMoveWindow);
  RegisterSFCallback(i, String("EndMoveWindow"), this, &ASPatcher::EndMoveWindow);
  RegisterSFCallback(i, String("MoveWindow"), this, &ASPatcher::MoveWindow);
  RegisterSFCallback(i, String("MinimizeWindow"), this, &ASPatcher::MinimizeWindow);
  RegisterSFCallback(i, String("ValidateRDB"), this, &ASPatcher::ValidateRDB);
  RegisterSFCallback(i, String("GetBannerCount"), this, &ASPatcher::GetBannerCount);
  RegisterSFCallback(i, String("GetBannerPath"), this, &ASPatcher::GetBannerPath);
  RegisterSFCallback(i, String("GetBannerTargetURL"), this, &ASPatcher::GetBannerTargetURL);
  RegisterSFCallback(i, String("GetBannerDisplayTime"), this, &ASPatcher::GetBannerDisplayTime);
  RegisterSFCallback(i, String("RestartDownload"), this, &ASPatcher::RestartDownload);
}

// ---- Fields the other threads write, copied under the lock ----

double ASPatcher::GetProgress() {
  ThreadMutexLock_c cLock(m_Lock);
  return m_fProgress;
}

String ASPatcher::GetTotalDownloadSize() {
  // The return value is built before cLock is destroyed, so the string is read entirely under the
  // lock. Returning a reference instead would let the caller read it unlocked.
  ThreadMutexLock_c cLock(m_Lock);
  return m_sDownloadSize;
}

String ASPatcher::GetEULAText() {
  ThreadMutexLock_c cLock(m_Lock);
  return m_sEULAText;
}

// ---- Screen and window ----

bool ASPatcher::CheckForDirectX11Hardware() { return ::CheckForDirectX11Hardware(); }

int ASPatcher::GetScreenResX() {
  // The window reports both sizes at once and each getter drops one. Starting from 0 gives the
  // script a defined result even if nothing is written.
  int32_t nWidth = 0, nHeight = 0;
  m_hWnd->GetScreenSize(nWidth, nHeight);
  return nWidth;
}

int ASPatcher::GetScreenResY() {
  int32_t nWidth = 0, nHeight = 0;
  m_hWnd->GetScreenSize(nWidth, nHeight);
  return nHeight;
}

// A drag is a Begin, any number of MoveWindow calls and an End. MoveWindow takes offsets from the
// current place, not a position, and a Begin without its End leaves the capture on.
void ASPatcher::BeginMoveWindow() { m_hWnd->SetCapture(true); }
void ASPatcher::EndMoveWindow() { m_hWnd->SetCapture(false); }
void ASPatcher::MoveWindow(int nDX, int nDY) { m_hWnd->MoveBy(nDX, nDY); }
void ASPatcher::MinimizeWindow() { m_hWnd->Minimize(); }
// Closes the window just as StartGame does, but leaves g_GameLaunchRequested alone; that flag is
// what tells the two apart afterwards.
void ASPatcher::Cancel() { m_hWnd->PostClose(); }

// Serves both Play and I Accept. With no licence pending it launches at once; with one pending and
// shown, the press accepts it and then launches; with one pending but not yet shown, it returns
// without launching or closing.
void ASPatcher::StartGame() {
  {
    // The inner block ends the lock before the window is asked to close; the flags are tested and
    // changed under one lock, so another thread cannot alter them in between.
    ThreadMutexLock_c cLock(m_Lock);
    if (m_bShowEULA && !m_bShowEULAShown) {
      // The flag came up after the movie last heard of it: the press was on Play,
      // not on I Accept. Nothing is accepted; the next tick shows the licence.
      m_bShowEULAChanged = true;
      dbPrint(DB_WARNING, "Patcher", "Play pressed before the licence was shown: showing it first\n");
      return;
    }
    if (m_bShowEULA) {
      m_bShowEULA = false;  // pressing I Accept accepts the licence
      m_bShowEULAChanged = true;
      // Deleted only on acceptance: the early return above leaves the file in place.
      IOFile::Delete(GetStateFilePath().GetCString(), IOFILEFLAG_Absolute);
    }
  }
  // Set before the close is posted, so that whatever reacts to the close already finds the
  // request.
  g_GameLaunchRequested = true;
  m_hWnd->PostClose();
}

// ---- Settings by name ----

int ASPatcher::GetOptionIPointX(const String& cName) { return Setting(cName).GetIPoint().x; }
int ASPatcher::GetOptionIPointY(const String& cName) { return Setting(cName).GetIPoint().y; }
// A point is stored as one value, so both coordinates are written together. The script reads them
// with two separate lookups, and a change between these can pair an old x with a new y.
void ASPatcher::SetOptionIPoint(const String& cName, int nX, int nY) {
  DistributedValue_c::SetDValue(cName, Variant(IPoint(nX, nY)));
}
bool ASPatcher::GetOptionBool(const String& cName) { return Setting(cName).GetBool(); }
void ASPatcher::SetOptionBool(const String& cName, bool bValue) {
  DistributedValue_c::SetDValue(cName, Variant(bValue));
}
int ASPatcher::GetOptionInt(const String& cName) { return Setting(cName).GetInt32(); }
void ASPatcher::SetOptionInt(const String& cName, int nValue) {
  DistributedValue_c::SetDValue(cName, Variant(int32_t(nValue)));
}
String ASPatcher::GetOptionString(const String& cName) { return Setting(cName).GetAsString(); }
void ASPatcher::SetOptionString(const String& cName, const String& cValue) {
  DistributedValue_c::SetDValue(cName, Variant(cValue));
}

// ---- Web addresses ----

int ASPatcher::OpenURLWithDesktop(const String& cURL) {
  vkKernel_n::SpawnOptions_s cOptions;
  // The program is named without a directory, so it has to be looked up on the search path.
  cOptions.m_bSearchPath = true;
  vkKernel_n::ProcessId_t nId = 0;
  const int nError = vkKernel_n::SpawnProcess({"xdg-open", cURL.GetStdString()}, cOptions, &nId);
  if (nError != 0) return nError;
  // Reaped on a thread of its own: the opener may run as long as it likes. Without
  // a thread it stays unreaped; the page was opened all the same.
  (void)vkKernel_n::StartDetachedThread([nId] {
    // nId is captured by value because the function may return long before this thread ends. The
    // exit result is collected only to reap the child and is then dropped.
    vkKernel_n::ProcessExit_s cExit;
    vkKernel_n::WaitForProcess(nId, -1, &cExit);
  });
  return 0;
}

void ASPatcher::ShowExternalURL(const String& cURL) {
  const std::string& cText = cURL.GetStdString();
  if (!StartsWithNoCase(cText, "http://") && !StartsWithNoCase(cText, "https://")) return;
  const int nError = s_fnURLOpener.load(std::memory_order_acquire)(cURL);
  if (nError != 0) dbPrint(DB_WARNING, "Patcher", "The web page could not be opened (error %d)\n", nError);
}

// Passing null restores the desktop opener. The release store pairs with the acquire load in
// ShowExternalURL, so whatever was set up before the change is visible to the call.
void ASPatcher::SetURLOpener(PatcherURLOpener_t fnOpener) {
  s_fnURLOpener.store(fnOpener != nullptr ? fnOpener : &ASPatcher::OpenURLWithDesktop, std::memory_order_release);
}

// ---- Patch thread requests ----

void ASPatcher::SetPatchRequests(PatcherPatchRequests_i* pRequests) {
  // Passing null detaches the receiver; later requests then do nothing.
  s_pPatchRequests.store(pRequests, std::memory_order_release);
}

void ASPatcher::ValidateRDB(bool bCompact) {
  // The pointer is loaded once, so the test and the call use the same value even if
  // SetPatchRequests runs between them.
  if (PatcherPatchRequests_i* p = s_pPatchRequests.load(std::memory_order_acquire)) p->RequestValidateRDB(bCompact);
}

void ASPatcher::RestartDownload() {
  ThreadMutexLock_c cLock(m_Lock);
  // The change is flagged only when a status was really set, so a restart without one does not
  // announce a change. The request below goes out in either case.
  if (m_bRDBStatus) {
    m_bRDBStatus = false;
    m_bRDBStatusChanged = true;
  }
  // Called with m_Lock still held, unlike in ValidateRDB: the receiver must not wait here for a
  // thread that needs this lock.
  if (PatcherPatchRequests_i* p = s_pPatchRequests.load(std::memory_order_acquire)) p->RequestRestartDownload();
}

// ---- Banners handed to the movie ----

unsigned int ASPatcher::GetBannerCount() { return unsigned(m_cBanners.size()); }
String ASPatcher::GetBannerPath(unsigned int nIndex) {
  // The index is unsigned, so one comparison covers both ends: with three banners 0 to 2 are
  // valid, and 3 or a converted -1 gives an empty string.
  return nIndex < m_cBanners.size() ? m_cBanners[nIndex]->m_sImagePath : String();
}
String ASPatcher::GetBannerTargetURL(unsigned int nIndex) {
  return nIndex < m_cBanners.size() ? m_cBanners[nIndex]->m_sTargetURL : String();
}
float ASPatcher::GetBannerDisplayTime(unsigned int nIndex) {
  // A bad index gives 0 here, which a banner may also hold, so scripts should go by
  // GetBannerCount.
  return nIndex < m_cBanners.size() ? m_cBanners[nIndex]->m_fDisplayTime : 0.0f;
}
