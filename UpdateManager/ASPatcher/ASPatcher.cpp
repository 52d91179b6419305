/*
 * Collects status, progress, page texts and the licence flag from several threads into fields with
 * dirty flags, which the frame timer's EmitSignals passes to the movie. The constructor publishes
 * the object, starts the timer and queues the page downloads, whose completion handlers get the
 * object back through the task's user data. Setters change fields under the recursive m_Lock, so
 * they can call one another. A fatal error freezes status and progress, and its id is also kept in
 * statics that outlive the object. The licence flag is persisted as the mere existence of the
 * state file.
 */
#include "UpdateManager/ASPatcher/ASPatcher.h"

#include <algorithm>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/File/IOFile.h"
#include "CoreString/StringUtils.h"
#include "Platform/Sound/Sound.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/Application/ByteSize.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"

std::atomic<ASPatcher*> ASPatcher::s_Instance{nullptr};
std::atomic<bool> ASPatcher::s_bFatalReported{false};
std::atomic<uint32_t> ASPatcher::s_nFirstFatal{0};

namespace {

// Pages are retried like any download, but one given up is shown to nobody and
// must not count among the downloads whose failure ends the run, and one that never
// answers holds none of the run's waits; each attempt has a total time.
constexpr uint32_t k_nPageTaskFlags =
    HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NotCounted | HTTPTASKFLAG_TimeLimited;
constexpr uint64_t k_nPageSizeLimit = 4u << 20;  // largest page body accepted

// Not owned: a source has to stay alive for as long as a tick may still be using it. Null means
// that progress comes from SetProgress alone.
std::atomic<PatcherProgressSource_i*> s_pProgressSource{nullptr};

void PlayWithSoundPlayer(const char* pzPath) { vkSound_n::PlaySound(pzPath); }

std::atomic<PatcherSoundHook_t> s_fnSoundHook{&PlayWithSoundPlayer};

String PercentEncoded(const String& cValue) { return String(StringUtils_n::URLEncode(cValue.GetStdString())); }

// An empty result counts as not configured; the page requests test for it before they build an
// address.
String ConfigValue(const char* pzKey) { return String(g_Config.GetValue(pzKey, std::string())); }

// The body is copied by its size, since downloaded data need not end in a zero byte. An empty body
// returns before the data pointer is touched.
String BodyText(HTTPTask_s* pTask) {
  const uint64_t nSize = pTask->GetSize();
  if (nSize == 0) return String();
  const char* pzData = reinterpret_cast<const char*>(pTask->GetData());
  return String(pzData, pzData + nSize);
}

// The negated comparison matters: NaN fails every comparison, so it lands on 0 here, whereas
// std::min(NaN, 1.0f) would return NaN. For example, -0.5 gives 0 and 1.25 gives 1.
float Clamped(float fFraction) {
  if (!(fFraction >= 0.0f)) return 0.0f;  // NaN too
  return std::min(fFraction, 1.0f);
}

}  // namespace

ASPatcher::ASPatcher(PatcherWindow_i* pWindow) {
  ASPatcher* pPrevious = s_Instance.load(std::memory_order_acquire);
  vkCheckAtSite(pPrevious == nullptr, "s_Instance == NULL", "ASPatcher", 32);
  s_Instance.store(this, std::memory_order_release);
  InstallPatchRunHost();

  // Falling back on the default window keeps m_hWnd non-null for the object's whole life.
  m_hWnd = pWindow != nullptr ? pWindow : &DefaultPatcherWindow_c::GetInstance();
  m_fProgress = 0.0f;
  m_nScreenModeSelection = 0;

  RegisterFunctions();

  m_FrameTimer.Connect(this, &ASPatcher::EmitSignals);
  m_FrameTimer.StartEveryFrame(false);

  QueuePatchNotes();

  const std::string cLanguages = g_Config.GetValue("Universe/Client/Languages", std::string());
  size_t nStart = 0;
  while (!cLanguages.empty()) {
    // For "en,fr" the first pass finds the comma at 2 and stores "en"; the second starts at 3,
    // finds none and stores "fr", because substr cuts the oversized count at the end of the
    // string. Entries are not trimmed, and a trailing comma adds an empty one.
    const size_t nComma = cLanguages.find(',', nStart);
    m_cAllowedLanguages.push_back(String(cLanguages.substr(nStart, nComma - nStart)));
    if (nComma == std::string::npos) break;
    nStart = nComma + 1;
  }
  // Has to be read before RequestEULA below, which puts it into the page address.
  m_sEULARevision = ConfigValue("Universe/Client/EulaRevision");

  {
    ThreadMutexLock_c cLock(m_Lock);
    // The file left by an earlier run restores the flag. m_bShowEULAChanged stays false, so no
    // signal announces this initial value; the movie learns it through GetShowEULAFlag.
    m_bShowEULA = IOFile::Exists(GetStateFilePath().GetCString(), IOFILEFLAG_Absolute);
    if (m_bShowEULA) RequestEULA();
  }
  BuildLanguageLists();
  BuildDisplayModeList();
  RefreshBundleGroups();
}

ASPatcher::~ASPatcher() {
  ASPatcher* pSelf = this;
  // Clears the pointer only if it still names this object, so destroying an older instance does
  // not unregister the one that replaced it.
  s_Instance.compare_exchange_strong(pSelf, nullptr, std::memory_order_acq_rel);
  m_FrameTimer.Stop();
}

String ASPatcher::GetStateFilePath() { return g_InstallFolder + k_pzStateFileName; }

// ---- Pages ----

String ASPatcher::BuildEULAURL(const String& cEndpoint, const String& cRevision) {
  // The "?" is added unconditionally, so the configured endpoint must not carry a query of its
  // own.
  return cEndpoint + "?Format=html&UniverseName=" + PercentEncoded(ConfigValue("Universe/Client/HttpPatchFolder")) +
         "&Language=" + PercentEncoded(g_LanguageCode) + "&Revision=" + PercentEncoded(cRevision);
}

String ASPatcher::BuildPatchNotesURL(const String& cEndpoint) {
  return cEndpoint + "?UniverseName=" + PercentEncoded(ConfigValue("Universe/Client/HttpPatchFolder")) +
         "&Language=" + PercentEncoded(g_LanguageCode);
}

void ASPatcher::QueuePatchNotes() {
  const String cEndpoint = ConfigValue("Universe/Client/PatchNotesURL");
  if (cEndpoint.IsEmpty()) return;  // no endpoint configured: nothing is requested
  if (!HTTPManager_c::GetInstance().AddTask(String(), BuildPatchNotesURL(cEndpoint), k_nPageTaskFlags, this,
                                            &ASPatcher::OnPatchNotesDownloaded, 0, k_nPageSizeLimit))
    dbPrint(DB_WARNING, "Patcher", "Patch notes could not be requested\n");
}

// There are three states: received returns true, requested but unanswered returns false, and not
// yet requested queues the page. A failed request also counts as received, so it is not queued
// again and a caller polling for true does not wait forever.
bool ASPatcher::RequestEULA() {
  ThreadMutexLock_c cLock(m_Lock);
  if (m_bEULAReceived) return true;
  if (!m_bEULARequested) {
    m_bEULARequested = true;
    const String cEndpoint = ConfigValue("Universe/Client/EulaURL");
    // Without an endpoint (or a download manager to take the request) the wait
    // ends at once with the empty text, as after a failed request.
    if (cEndpoint.IsEmpty() ||
        !HTTPManager_c::GetInstance().AddTask(String(), BuildEULAURL(cEndpoint, m_sEULARevision), k_nPageTaskFlags,
                                              this, &ASPatcher::OnEULADownloaded, 0, k_nPageSizeLimit)) {
      m_bEULAReceived = true;
      m_bEULATextChanged = true;
      return true;
    }
  }
  return false;
}

int ASPatcher::OnEULADownloaded(HTTPTask_s* pTask) {
  ASPatcher* pThis = static_cast<ASPatcher*>(pTask->m_pUserData);
  ThreadMutexLock_c cLock(pThis->m_Lock);
  // Set before the failure test, so a failed download ends the wait too; the text then keeps its
  // old value and is still signalled.
  pThis->m_bEULAReceived = true;
  pThis->m_bEULATextChanged = true;
  if (pTask->HasTaskFlags(k_HTTPTaskFailureMask)) return HTTPTASKRESULT_Fail;
  String cText = BodyText(pTask);
  cText.Trim();
  std::string cFlat;
  cFlat.reserve(static_cast<size_t>(cText.GetLength()));
  // Line breaks are removed, not replaced by spaces: "a\r\nb" becomes "ab".
  for (char c : cText.GetStdString())
    if (c != '\n' && c != '\r') cFlat += c;
  pThis->m_sEULAText = String(cFlat);
  return HTTPTASKRESULT_Done;
}

int ASPatcher::OnPatchNotesDownloaded(HTTPTask_s* pTask) {
  // Unlike the licence, nothing waits for the patch notes, so a failure leaves the fields and
  // their dirty flag alone.
  if (pTask->HasTaskFlags(k_HTTPTaskFailureMask)) return HTTPTASKRESULT_Fail;
  ASPatcher* pThis = static_cast<ASPatcher*>(pTask->m_pUserData);
  String cText = BodyText(pTask);
  cText.Trim();
  ThreadMutexLock_c cLock(pThis->m_Lock);
  // Notes that arrive after a fatal error are dropped, but the task still counts as done.
  if (!pThis->m_bFatalError) {
    pThis->m_sPatchNotes = cText;
    pThis->m_bPatchNotesChanged = true;
  }
  return HTTPTASKRESULT_Done;
}

void ASPatcher::SetShowEULAFlag(bool bShow) {
  ThreadMutexLock_c cLock(m_Lock);
  // An unchanged value returns before the file is touched and before a signal is raised.
  if (bShow == m_bShowEULA) return;
  m_bShowEULA = bShow;
  m_bShowEULAChanged = true;
  const String cPath = GetStateFilePath();
  if (bShow) {
    // A failed create is ignored: the flag holds for this run.
    IOFile cFile;
    if (cFile.Open(cPath.GetCString(), IOFILEFLAG_Write | IOFILEFLAG_Absolute)) cFile.Close();
    RequestEULA();
  } else {
    IOFile::Delete(cPath.GetCString(), IOFILEFLAG_Absolute);
  }
}

bool ASPatcher::GetShowEULAFlag() {
  ThreadMutexLock_c cLock(m_Lock);
  // The dirty flag is left as it is, so a pending change is still signalled on the next tick.
  m_bShowEULAShown = m_bShowEULA;
  return m_bShowEULA;
}

// ---- Status and progress ----

void ASPatcher::SetStatusText(uint32_t nId) {
  String cText;
  if (nId != 0) GetPatcherText(cText, k_nPatcherTextGroup, nId);
  SetStatusString(cText);
}

void ASPatcher::SetStatusString(const String& cText) {
  ThreadMutexLock_c cLock(m_Lock);
  if (m_bFatalError) return;
  // Only the log line is limited to changed texts; setting the same text again still raises the
  // signal.
  if (m_sStatusText != cText) dbPrint(DB_WARNING, "Patcher", "Status: %s\n", cText.GetCString());
  m_sStatusText = cText;
  m_bStatusTextChanged = true;
}

void ASPatcher::SetProgress(float fFraction, const String& cText) {
  ThreadMutexLock_c cLock(m_Lock);
  if (m_bFatalError) return;
  m_fProgress = Clamped(fFraction);
  m_sProgressText = cText;
  m_bProgressChanged = true;
}

void ASPatcher::SetTotalDownloadSize(uint64_t nBytes) {
  ThreadMutexLock_c cLock(m_Lock);
  m_sDownloadSize = String();
  String cText;
  if (StrFormatByteSize(nBytes, cText)) {
    m_sDownloadSize = cText;
    m_bDownloadSizeChanged = true;
  }
}

// With 0 bytes expected the fraction is 1, which also avoids the division by zero below.
void BuildPatcherProgressLine(const PatcherDownloadStatistics_s& s, String& o_cLine, float& o_fFraction) {
  o_cLine = String();
  if (s.m_nBytesTotal == 0) {
    o_fFraction = 1.0f;
    return;
  }
  if (s.m_nBytesReceived == 0) {
    o_fFraction = 0.0f;
    return;
  }
  o_cLine = StrFormatByteSize(s.m_nBytesReceived) + "/" + StrFormatByteSize(s.m_nBytesTotal);
  o_cLine.AppendFormat("  -  %u/%u", s.m_nFilesCompleted, s.m_nFilesAdded);
  if (s.m_nSpeed != 0) {
    o_cLine += "  -  ";
    // 0x40000 is 262144 bytes per second. A speed up to and including that shows the "Unpacking"
    // text instead of a rate, and speed 0 leaves the part out.
    if (s.m_nSpeed > 0x40000) {
      o_cLine += StrFormatByteSize(s.m_nSpeed) + "/s";
    } else {
      String cUnpacking;
      GetPatcherTextByToken(cUnpacking, k_nPatcherTextGroup, "Unpacking");
      o_cLine += cUnpacking;
    }
  }
  const uint32_t nLeft = s.m_nTimeRemaining;
  // 356400 seconds is 99 hours, the longest time shown, which keeps the hours to two digits. 3725
  // gives 01:02:05; 0 or anything longer gives the dashes.
  if (nLeft >= 1 && nLeft <= 356400)
    o_cLine.AppendFormat("  -  %02u:%02u:%02u", nLeft / 3600, (nLeft / 60) % 60, nLeft % 60);
  else
    o_cLine += "  -  --:--:--";
  // More bytes than expected arrive for tasks without a known size.
  o_fFraction =
      Clamped(static_cast<float>(static_cast<double>(s.m_nBytesReceived) / static_cast<double>(s.m_nBytesTotal)));
}

void ASPatcher::BuildProgressText() {
  PatcherProgressSource_i* pSource = s_pProgressSource.load(std::memory_order_acquire);
  // Outside the download phase the values last stored by SetProgress stay in place.
  if (pSource == nullptr || !pSource->IsDownloadPhase()) return;
  m_bPatchStarted = true;
  PatcherDownloadStatistics_s cStatistics;
  pSource->GetStatistics(cStatistics);
  String cLine;
  float fFraction = 0.0f;
  BuildPatcherProgressLine(cStatistics, cLine, fFraction);
  ThreadMutexLock_c cLock(m_Lock);
  // Tested under the lock, because a caller that does not already hold it could see a fatal error
  // arrive while the line was being built.
  if (m_bFatalError) return;
  m_sProgressText = cLine;
  m_fProgress = fFraction;
  m_bProgressChanged = true;
}

void ASPatcher::PatchingDone() {
  // Played before the lock is taken, so a slow sound call does not hold up the tick or the other
  // setters.
  s_fnSoundHook.load(std::memory_order_acquire)(k_pzPatchingDoneSound);
  ThreadMutexLock_c cLock(m_Lock);
  SetStatusText(1);
  if (!m_bFatalError) {
    m_sProgressText = String();
    m_fProgress = 1.0f;
    m_bProgressChanged = true;
  }
  // Raised after a fatal error as well; EmitSignals then sends false as the success value.
  m_bPatchingDoneChanged = true;
  if (g_LoginMode) {
    g_GameLaunchRequested = true;
    // Same steps as SetShowEULAFlag(false): flag, dirty flag and state file change together.
    if (m_bShowEULA) {
      m_bShowEULA = false;
      m_bShowEULAChanged = true;
      IOFile::Delete(GetStateFilePath().GetCString(), IOFILEFLAG_Absolute);
    }
    vkWindow_n::MessagePump_c::GetInstance().PostQuit(0);
  }
}

void ASPatcher::FatalError(uint32_t nId) {
  ThreadMutexLock_c cLock(m_Lock);
  // Must come before m_bFatalError is set, since SetStatusString ignores texts after that. For the
  // same reason a second fatal error does not replace the first one's text.
  SetStatusText(nId);
  if (!m_bFatalError) {
    m_sProgressText = String();
    m_fProgress = 0.0f;
    m_bProgressChanged = true;
  }
  String cText;
  GetPatcherText(cText, k_nPatcherTextGroup, nId);
  // The fatal text is data, never the format.
  const String cMessage = String("false\nPatcher fatal error: ") + cText + "\n";
  AssertFailed(cMessage.GetCString(), "ASPatcher", 502, e_AssertSilent);
  m_bFatalError = true;
  m_bPatchingDoneChanged = true;
  uint32_t nNone = 0;
  // Succeeds only while the stored id is 0: after errors 105 and 110 it still holds 105.
  s_nFirstFatal.compare_exchange_strong(nNone, nId, std::memory_order_acq_rel);
  // Stored after the id, so a thread that reads true here also sees the id recorded.
  s_bFatalReported.store(true, std::memory_order_release);
}

bool ASPatcher::QuitAfterFatalWhenHeadless(bool bHeadless) {
  // Reads a static, so it also works once the patcher object is gone. Id 0 stands for no error.
  const uint32_t nId = GetFirstFatalError();
  if (!bHeadless || nId == 0) return false;
  dbPrint(DB_IMPORTANT, "Patcher", "Headless: ending after fatal error %u (exit status %d)\n", nId, FatalExitCode(nId));
  vkWindow_n::MessagePump_c::GetInstance().PostQuit(FatalExitCode(nId));
  return true;
}

bool ASPatcher::HasFatalError() {
  ThreadMutexLock_c cLock(m_Lock);
  return m_bFatalError;
}

// ---- Other state ----

void ASPatcher::SetValidatingRDB(bool bRunning) {
  ThreadMutexLock_c cLock(m_Lock);
  m_bValidatingRDB = bRunning;
  m_bValidatingRDBChanged = true;
}

void ASPatcher::RestoreRDBStatus() {
  ThreadMutexLock_c cLock(m_Lock);
  if (m_bRDBStatus) return;
  m_bRDBStatus = true;
  m_bRDBStatusChanged = true;
}

void ASPatcher::NotifyBundleGroupsUpdated() {
  RefreshBundleGroups();  // before the lock: the source lock is never taken under it
  ThreadMutexLock_c cLock(m_Lock);
  m_bBundleGroupsChanged = true;
}

// Takes no lock, as the queue is itself concurrent. EmitSignals moves the entries to m_cBanners on
// the main thread.
void ASPatcher::AddBanner(const Ptr_c<BannerNode>& pBanner) { m_BannerQueue.push(pBanner); }

// Copies everything under one lock, so values and dirty flags belong together. No flag is cleared,
// so the next tick still sends its signals.
ASPatcher::Snapshot_s ASPatcher::TakeSnapshot() {
  ThreadMutexLock_c cLock(m_Lock);
  Snapshot_s s;
  s.m_sStatusText = m_sStatusText;
  s.m_sPatchNotes = m_sPatchNotes;
  s.m_sEULAText = m_sEULAText;
  s.m_sDownloadSize = m_sDownloadSize;
  s.m_sProgressText = m_sProgressText;
  s.m_fProgress = m_fProgress;
  s.m_bStatusTextChanged = m_bStatusTextChanged;
  s.m_bPatchNotesChanged = m_bPatchNotesChanged;
  s.m_bShowEULA = m_bShowEULA;
  s.m_bShowEULAChanged = m_bShowEULAChanged;
  s.m_bEULARequested = m_bEULARequested;
  s.m_bEULAReceived = m_bEULAReceived;
  s.m_bEULATextChanged = m_bEULATextChanged;
  s.m_bDownloadSizeChanged = m_bDownloadSizeChanged;
  s.m_bRDBStatus = m_bRDBStatus;
  s.m_bRDBStatusChanged = m_bRDBStatusChanged;
  s.m_bProgressChanged = m_bProgressChanged;
  s.m_bFatalError = m_bFatalError;
  s.m_bPatchingDoneChanged = m_bPatchingDoneChanged;
  s.m_bValidatingRDB = m_bValidatingRDB;
  s.m_bValidatingRDBChanged = m_bValidatingRDBChanged;
  s.m_bBundleGroupsChanged = m_bBundleGroupsChanged;
  return s;
}

void ASPatcher::SetProgressSource(PatcherProgressSource_i* pSource) {
  s_pProgressSource.store(pSource, std::memory_order_release);
}

void ASPatcher::SetSoundHook(PatcherSoundHook_t fnHook) {
  // Null is replaced here, so PatchingDone can call the stored pointer without testing it.
  s_fnSoundHook.store(fnHook != nullptr ? fnHook : &PlayWithSoundPlayer, std::memory_order_release);
}
