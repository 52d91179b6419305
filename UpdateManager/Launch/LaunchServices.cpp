/*
 * Gives the entry function its launch steps and gives those steps their host, both in one object.
 * The steps are free functions that receive this object as their host and call back into it for
 * messages, digests, time and process end. What the other base already does is passed up to it,
 * and the database questions go to the local source, the status file and the patch thread. The
 * look-up of listed files is shared by the whole process.
 */
#include "UpdateManager/Launch/LaunchServices.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreResourceManager/LocalRDBSource.h"
#include "UpdateManager/Launch/GameLaunch.h"
#include "UpdateManager/Launch/StartupChecks.h"
#include "UpdateManager/PatchThread/PatchThread.h"

namespace {

std::atomic<LaunchServices_c::ClientFileLookup_t> s_fnClientFileLookup{nullptr};

}  // namespace

void LaunchServices_c::SetClientFileLookup(ClientFileLookup_t fnLookup) { s_fnClientFileLookup.store(fnLookup); }

// The leading :: reaches the free function; without it the name would find this member again, and
// this call would recurse without end.
bool LaunchServices_c::CheckInstallFolder() { return ::CheckInstallFolder(); }
bool LaunchServices_c::CheckDirectX() { return RunDirectXCheck(*this); }
bool LaunchServices_c::AcquireInstanceLock() { return ::AcquireInstanceLock(*this); }
bool LaunchServices_c::ConfirmRDBValidation() { return ::ConfirmRDBValidation(*this); }
void LaunchServices_c::CheckRegionRedirect() { ::CheckRegionRedirect(*this); }
void LaunchServices_c::RunGraphicsSettingsTool() { ::RunGraphicsSettingsTool(); }
void LaunchServices_c::LaunchGame() { ::LaunchGame(*this); }

void LaunchServices_c::ShowMessageBox(const String& cText, const String& cCaption, uint32_t nFlags) {
  // The call names the base, since a plain call would come back to this override.
  UpdateManagerServices_c::ShowMessageBox(cText, cCaption, nFlags);
}

String LaunchServices_c::GetFileHash(const String& cPath) { return UpdateManagerServices_c::GetFileHash(cPath); }

void LaunchServices_c::SavePreferences() { UpdateManagerServices_c::SavePreferences(); }

bool LaunchServices_c::AskYesNo(const String& cText, const String& cCaption, uint32_t nFlags) {
  UpdateManagerServices_c::ShowMessageBox(cText, cCaption, nFlags);
  // Only the exact text "no" declines; "No", an empty value or an unset variable counts as Yes.
  const char* pzAnswer = getenv("VK_VALIDATION_ANSWER");
  const bool bYes = pzAnswer == nullptr || std::string(pzAnswer) != "no";
  dbPrint(DB_IMPORTANT, "Main", "Answer: %s\n", bYes ? "Yes" : "No");
  return bYes;
}

bool LaunchServices_c::FindClientFile(const String& cName, MD5Digest_t& o_cDigest) {
  // Loaded once, so a change to null by another thread cannot fall between the test and the call.
  const ClientFileLookup_t fnLookup = s_fnClientFileLookup.load();
  return fnLookup != nullptr && fnLookup(cName, o_cDigest);
}

int64_t LaunchServices_c::GetTimeSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void LaunchServices_c::SleepMs(int32_t nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }

// Other threads may run: no static destructors, only the logs' buffers flushed.
void LaunchServices_c::ExitProcess(int nCode) {
  // _Exit need not write out buffered streams, so they are all flushed first.
  fflush(nullptr);
  std::_Exit(nCode);
}

bool LaunchServices_c::IsIndexLost() {
  return g_LocalRDBSource != nullptr && g_LocalRDBSource->AnyFlagsSet(LOCALRDBFLAG_IndexLost);
}

int32_t LaunchServices_c::ReadRunState() { return ::ReadStatusFile(); }
void LaunchServices_c::DeleteRunState() { ::DeleteStatusFile(); }
void LaunchServices_c::SetQuickScan(bool bQuick) { g_PatchThread.SetQuickScan(bQuick); }
void LaunchServices_c::RequestValidateRDB(bool bCompact) { g_PatchThread.RequestValidateRDB(bCompact); }
