/*
 * Decides, step by step, whether the update manager may go on, asking the user through the host
 * where needed. The folder check comes first, because the DirectX installer and the regional
 * patcher are both started from the g_InstallFolder it sets. The DirectX and database checks
 * report through their result whether to continue, while the region redirect ends the process
 * itself. The database check reads the state left by the previous run and passes its decision to
 * the patch thread through the host.
 */
#include "UpdateManager/Launch/StartupChecks.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "Platform/Kernel/PathLookup.h"
#include "Platform/Kernel/Process.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/Launch/GameLaunch.h"
#include "UpdateManager/Launch/LaunchHost.h"

namespace {

constexpr int k_nInstallerRuns = 2;
constexpr int32_t k_nRunStateBroken = 3;
constexpr uint32_t k_nMessageBoxYesNo = 0x4;

// Looks the token up and falls back to the given English text when the result is empty or equals
// the placeholder the table returns for a miss.
String DirectXText(const char* pzToken, const char* pzDefault) {
  String cText;
  GetPatcherTextByToken(cText, k_nPatcherTextGroup, pzToken);
  // The built-in table has no DirectX texts: a miss gives its placeholder.
  const char* pzMissing = GetLocalizedText(k_nPatcherTextGroup, HashPatcherToken(pzToken));
  if (cText.IsEmpty() || cText.GetStdString() == pzMissing) cText = String(pzDefault);
  return cText;
}

// The number is an errno value from the failed start; a missing file and a refused permission have
// their own texts, anything else the general one.
const char* InstallerFailureText(int nError) {
  if (nError == ENOENT) return "Could not find the DirectX web installer!";
  if (nError == EACCES || nError == EPERM)
    return "The game cannot run without the latest directX installer. Restart the client to start the DirectX "
           "installer again";
  return "The game cannot run without the latest directX installer. Got unknown error when trying to start the "
         "DirectX webinstaller";
}

}  // namespace

bool CheckInstallFolder() {
  std::string cFolder;
  if (vkKernel_n::GetWorkingFolder(cFolder) != 0 || cFolder.empty()) return false;
  if (cFolder.size() >= IOFile::k_PathSize) return false;
  if (cFolder.back() != '/' && cFolder.back() != '\\') cFolder += "/";
  // The path is normalised in place and may get shorter, so the string is cut to the returned
  // length.
  cFolder.resize(IOFile::NormalizePath(cFolder.data()));
  g_InstallFolder = String(cFolder);
  IOFile::AddSearchPath(g_InstallFolder.GetCString());
  // The existence test uses the path without its last separator; a root folder leaves nothing to
  // test and passes.
  const std::string cWithout = cFolder.substr(0, cFolder.size() - 1);
  if (!cWithout.empty() && !IOFile::Exists(cWithout.c_str(), IOFILEFLAG_Absolute)) return false;
  IOFile::AddSearchPath((g_InstallFolder + "Data").GetCString());
  return true;
}

bool CheckD3DXVersion() { return g_Config.GetBool("Universe/Client/D3DXPresent", true); }

bool RunDirectXCheck(LaunchHost_i& cHost) {
  const String cTitle = DirectXText("directXOutdatedTitle", "DirectX is out of date");
  // The runtime is tested again before each run, so a successful first install ends the loop.
  // After two runs the check passes even if the runtime still counts as missing.
  for (int nLeft = k_nInstallerRuns; !CheckD3DXVersion() && nLeft > 0;) {
    --nLeft;
    cHost.ShowMessageBox(DirectXText("directXOutdatedBody",
                                     "Your version of DirectX is out of date. Clicking OK will close the game and "
                                     "start the DirectX installer. Please restart the game when the installer has "
                                     "finished."),
                         cTitle, e_MessageBoxWarning);
    const std::vector<std::string> cArgv{
        vkKernel_n::ResolveCreatePath((g_InstallFolder + "dxwebsetup.exe").GetCString())};
    vkKernel_n::ProcessId_t nId = 0;
    const int nError = vkKernel_n::SpawnProcess(cArgv, vkKernel_n::SpawnOptions_s(), &nId);
    if (nError != 0) {
      cHost.ShowMessageBox(String(InstallerFailureText(nError)), cTitle, e_MessageBoxWarning);
      return false;
    }
    // The installer must have ended before the loop tests for the runtime again.
    vkKernel_n::WaitForProcess(nId, -1, nullptr);
  }
  return true;
}

// With a top-level "a.exe", then a matching region listing "b.exe" and "c.exe", the result is
// "c.exe"; a later top-level entry changes nothing, since a name is already chosen.
String ChooseRegionPatcher(const XMLDataContainer& cRoot, const String& cRegionCode) {
  const String cCode = cRegionCode.IsEmpty() ? String("eu") : cRegionCode;
  String cChosen;
  for (const Ptr_c<XMLDataContainer>& pChild : cRoot.m_cChildren) {
    if (pChild->m_sName == "Patcher") {
      if (cChosen.IsEmpty()) cChosen = pChild->GetAttrString(String("filename"), false);
    } else if (pChild->m_sName == "Region" && pChild->GetAttrString(String("code"), false) == cCode) {
      for (const Ptr_c<XMLDataContainer>& pPatcher : pChild->m_cChildren)
        if (pPatcher->m_sName == "Patcher") cChosen = pPatcher->GetAttrString(String("filename"), false);
    }
  }
  return cChosen;
}

void CheckRegionRedirect(LaunchHost_i& cHost) {
  const String cRegion(g_Config.GetValue("Universe/Client/RegionCode", std::string()));
  // A given login key keeps this program running even for "kr".
  if (cRegion.GetStdString() != "kr" || g_LoginKeyGiven) return;
  const Ptr_c<XMLDataContainerRoot> pRoot = XMLDataContainerRoot::Load(String("Patcher.xml"), XMLLOAD_ExactName);
  const String cName = pRoot ? ChooseRegionPatcher(*pRoot, cRegion) : String();
  // The table comes with the installation's data; only a file beside us is started.
  if (IsPlainFileName(cName)) {
    const std::vector<std::string> cArgv{vkKernel_n::ResolveCreatePath((g_InstallFolder + cName).GetCString()),
                                         g_DirectXChoice == e_DirectX11 ? "-dx11" : "-dx9"};
    vkKernel_n::ProcessId_t nId = 0;
    // The result of the start is not looked at: the message and the exit below follow in every
    // case, also when no name was found.
    vkKernel_n::SpawnProcess(cArgv, vkKernel_n::SpawnOptions_s(), &nId);
  } else if (!cName.IsEmpty()) {
    dbPrint(DB_ERROR, "Patcher", "Patcher.xml names no plain file name; nothing is started\n");
  }
  cHost.ShowMessageBox(String("The patcher was improperly started in non-western mode, and must exit"), String("Error"),
                       e_MessageBoxError);
  cHost.ExitProcess(0);
}

bool ConfirmRDBValidation(LaunchHost_i& cHost) {
  const bool bIndexLost = cHost.IsIndexLost();
  const int32_t nPrevious = cHost.ReadRunState();
  // Any state but 0 turns the quick scan off, yet only state 3 or a lost index leads to the
  // question; states 2 and 4 continue without it and keep their record.
  if (bIndexLost || nPrevious != 0) cHost.SetQuickScan(false);
  if (!bIndexLost && nPrevious != k_nRunStateBroken) return true;
  String cText, cCaption;
  GetPatcherText(cText, k_nPatcherTextGroup, 154);
  GetPatcherText(cCaption, k_nPatcherTextGroup, 153);
  if (cHost.AskYesNo(cText, cCaption, k_nMessageBoxYesNo | e_MessageBoxWarning)) {
    cHost.RequestValidateRDB(false);
    dbPrint(DB_IMPORTANT, "Patcher", "User accepted RDB validation\n");
    // The record is removed once the validation is requested, so the next start does not ask again
    // for the same broken run.
    cHost.DeleteRunState();
    return true;
  }
  dbPrint(DB_IMPORTANT, "Patcher", "User declined RDB validation\n");
  // Without an index a No cannot be honoured by going on; the run state is kept here, so the next
  // start still sees it.
  if (bIndexLost) {
    dbPrint(DB_IMPORTANT, "Patcher", "Could not read rdb index file, quitting patcher.\n");
    return false;
  }
  // A No after a broken run is final for that run: with the record gone, the next start does not
  // repeat the question.
  cHost.DeleteRunState();
  return true;
}
