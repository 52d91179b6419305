/*
 * Works out from g_Config where the run downloads from, and starts and stops the services it
 * needs. SelectPatchServer brings up the download manager first and the resource manager second,
 * and a failure on the way stops whatever already runs. The patch base URL is cached separately
 * behind a lock and a flag, so notifier threads can ask for it at any time. The host look-up only
 * writes to the log and decides nothing.
 */
#include "UpdateManager/PatchServer/PatchServer.h"

#include <atomic>
#include <mutex>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreString/StringUtils.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "CoreUtils/SystemUtils.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/TextureCodec/ReduxDecompression.h"

namespace {

constexpr uint32_t k_nLookupIntervalMs = 3600000;  // one hour

std::mutex s_PatchURLLock;  // guards the fill of s_cPatchURL
String s_cPatchURL;
// Set only once s_cPatchURL is complete; a thread that sees true reads the string without the
// lock.
std::atomic<bool> s_bPatchURLSet{false};

// Null stands for RunSystemLookup. Atomic, because the repeating look-up job may read it while
// another thread replaces it.
std::atomic<HostLookupRunner_t> s_fnLookupRunner{nullptr};

bool RunSystemLookup(const String& cHost, String& o_cOutput, uint32_t& o_nExitCode) {
  return RunHostLookup(cHost, o_cOutput, o_nExitCode);
}

String ConfigValue(const char* pzKey) { return String(g_Config.GetValue(pzKey, std::string())); }

}  // namespace

const String& GetPatchURL() {
  if (s_bPatchURLSet.load(std::memory_order_acquire)) return s_cPatchURL;
  std::lock_guard<std::mutex> cLock(s_PatchURLLock);
  // Another thread may have filled the URL while this one waited for the lock.
  if (s_bPatchURLSet.load(std::memory_order_relaxed)) return s_cPatchURL;
  String cUrl = ConfigValue("Universe/Client/ControlHttpPatchAddr");
  if (cUrl.IsEmpty()) cUrl = ConfigValue("Universe/Client/HttpPatchAddr");
  vkAssertMsg(!cUrl.IsEmpty(), "!cUrl.empty()");
  // Address "host" and folder "live" give "host/live", and "host/" gives the same. An empty
  // address gets no slash, so the folder then stands alone.
  if (!cUrl.IsEmpty() && !cUrl.GetStdString().ends_with('/')) cUrl += "/";
  cUrl += ConfigValue("Universe/Client/HttpPatchFolder");
  s_cPatchURL = cUrl;
  // An empty result is computed again by the next call, as an empty cache would be.
  if (!s_cPatchURL.IsEmpty()) s_bPatchURLSet.store(true, std::memory_order_release);
  return s_cPatchURL;
}

void ResetPatchURLForTests() {
  std::lock_guard<std::mutex> cLock(s_PatchURLLock);
  s_bPatchURLSet.store(false);
  s_cPatchURL = String();
}

bool SelectPatchServer() {
  HTTPManager_c& cDownloads = HTTPManager_c::GetInstance();
  if (!cDownloads.Initialise()) {
    dbPrint(DB_ERROR, "Patcher", "The download manager did not start.\n");
    return false;
  }
  LogPatchServerLookup(nullptr);
  JobManager_c::AddDelayedJob(&LogPatchServerLookup, nullptr, k_nLookupIntervalMs, true);

  // No configuration tree: the local source keeps its own index options, whatever the
  // server's or the player's configuration holds.
  if (!ResourceManager_c::Initialise(RESMNGRINIT_LocalSource, nullptr, nullptr)) {
    // The download manager already runs at this point, so a false result has to stop it again.
    cDownloads.Shutdown();
    return false;
  }
  const String cPrimary = ConfigValue("Universe/Client/HttpPatchAddr");
  String cFallback = ConfigValue("Universe/Client/FallbackHttpPatchAddr");
  // The control server stands in when no fallback is configured. GetPatchURL has the opposite
  // preference, taking the control address first.
  if (cFallback.IsEmpty()) cFallback = ConfigValue("Universe/Client/ControlHttpPatchAddr");
  cDownloads.SetBaseURLs(cPrimary, cFallback);
  RegisterReduxDecompressor();

  // Cleared so that a pointer from an earlier start can't pass the null test after the loop.
  g_LocalRDBSource = nullptr;
  ResourceManager_c* pManager = ResourceManager_c::GetInstance();
  for (uint32_t i = 0; pManager != nullptr && i < pManager->GetSourceCount(); ++i) {
    RDBSource_c* pSource = pManager->GetSource(i);
    // The kind is tested before the static_cast, which checks nothing itself. The first local
    // source wins.
    if (pSource != nullptr && pSource->GetSourceKind() == RDBSOURCEKIND_Local) {
      g_LocalRDBSource = static_cast<LocalRDBSource_c*>(pSource);
      break;
    }
  }
  if (g_LocalRDBSource == nullptr) {
    dbPrint(DB_ERROR, "Patcher", "No local resource database source.\n");
    ResourceManager_c::ShutdownInstance();
    cDownloads.Shutdown();
    return false;
  }
  return true;
}

// The pointer is dropped before its owner goes, so g_LocalRDBSource isn't left pointing at a
// deleted source.
void ShutdownPatchServices() {
  // The manager owns the local source and deletes it.
  g_LocalRDBSource = nullptr;
  ResourceManager_c::ShutdownInstance();
  HTTPManager_c::GetInstance().Shutdown();
}

bool IsPlainHostName(const String& cHost) {
  const std::string& cText = cHost.GetStdString();
  if (cText.empty() || cText[0] == '-') return false;
  for (const char c : cText) {
    // The ranges are spelled out, so the locale has no say and bytes outside ASCII fail. A ':'
    // fails too, so "host:80" is refused.
    const bool bAllowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!bAllowed) return false;
  }
  return true;
}

void LogPatchServerLookup(void*) {
  const String cHost(StringUtils_n::GetHostFromURL(ConfigValue("Universe/Client/HttpPatchAddr").GetStdString()));
  if (!IsPlainHostName(cHost)) return;
  // Loaded once into a local, so the null test and the call use the same pointer even if the
  // runner is replaced in between.
  HostLookupRunner_t fnRun = s_fnLookupRunner.load();
  if (fnRun == nullptr) fnRun = &RunSystemLookup;
  String cOutput;
  uint32_t nExitCode = 0;
  if (fnRun(cHost, cOutput, nExitCode)) {
    // The output is data, never the format.
    dbPrintError("Patcher", "Patch server nslookup (exitcode: %u)\n%s", nExitCode, cOutput.GetCString());
  } else {
    dbPrintError("Patcher", "Patch server nslookup: error spawning a process.");
  }
}

void SetHostLookupRunnerForTests(HostLookupRunner_t fnRunner) { s_fnLookupRunner.store(fnRunner); }
