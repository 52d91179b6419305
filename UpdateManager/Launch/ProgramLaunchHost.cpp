/*
 * Answers the launch and the start-up checks by passing each request to the part of the program
 * that owns it. Messages, digests and preferences go through the services object held by
 * reference, which must outlive this host. The look-up of listed files is shared by all hosts of
 * the process and may be replaced while they are in use.
 */
#include "UpdateManager/Launch/ProgramLaunchHost.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/ThreadId.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/PatchThread/PatchThread.h"

namespace {

// Null until a look-up is set, and until then FindClientFile finds nothing.
std::atomic<ProgramLaunchHost_c::ClientFileLookup_t> s_fnClientFileLookup{nullptr};

}  // namespace

void ProgramLaunchHost_c::SetClientFileLookup(ClientFileLookup_t fnLookup) { s_fnClientFileLookup.store(fnLookup); }

void ProgramLaunchHost_c::ShowMessageBox(const String& cText, const String& cCaption, uint32_t nFlags) {
  m_cServices.ShowMessageBox(cText, cCaption, nFlags);
}

bool ProgramLaunchHost_c::AskYesNo(const String& cText, const String& cCaption, uint32_t nFlags) {
  return m_cServices.AskYesNo(cText, cCaption, nFlags);
}

bool ProgramLaunchHost_c::FindClientFile(const String& cName, MD5Digest_t& o_cDigest) {
  // One load serves both the test and the call, so a concurrent change cannot put a null between
  // them.
  const ClientFileLookup_t fnLookup = s_fnClientFileLookup.load();
  return fnLookup != nullptr && fnLookup(cName, o_cDigest);
}

String ProgramLaunchHost_c::GetFileHash(const String& cPath) { return m_cServices.GetFileHash(cPath); }

void ProgramLaunchHost_c::SavePreferences() { m_cServices.SavePreferences(); }

int64_t ProgramLaunchHost_c::GetTimeSeconds() { return vkKernel_n::CalendarSeconds(); }

void ProgramLaunchHost_c::SleepMs(int32_t nMs) {
  // A negative delay becomes 0; cast unchanged, -1 would be 4294967295 ms, about 49 days.
  vkKernel_n::SleepMilliseconds(nMs > 0 ? static_cast<uint32_t>(nMs) : 0);
}

// Other threads may run: no static destructors, only the logs' buffers flushed.
void ProgramLaunchHost_c::ExitProcess(int nCode) {
  fflush(nullptr);
  std::_Exit(nCode);
}

bool ProgramLaunchHost_c::IsIndexLost() {
  // Without a local source the index does not count as lost.
  return g_LocalRDBSource != nullptr && g_LocalRDBSource->AnyFlagsSet(LOCALRDBFLAG_IndexLost);
}

int32_t ProgramLaunchHost_c::ReadRunState() { return ::ReadStatusFile(); }
void ProgramLaunchHost_c::DeleteRunState() { ::DeleteStatusFile(); }
void ProgramLaunchHost_c::SetQuickScan(bool bQuick) { g_PatchThread.SetQuickScan(bQuick); }
void ProgramLaunchHost_c::RequestValidateRDB(bool bCompact) { g_PatchThread.RequestValidateRDB(bCompact); }
