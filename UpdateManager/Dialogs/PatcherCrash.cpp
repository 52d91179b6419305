#include "UpdateManager/Dialogs/PatcherCrash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreDebugReport/SecretMask.h"
#include "CoreIO/File/IOFile.h"
#include "UpdateManager/Dialogs/AssertDialog.h"
#include "UpdateManager/Dialogs/CrashDialog.h"

namespace patcher_n {
namespace {
// Constant-initialised, so the crash path creates nothing.
std::mutex s_CrashLock;
std::mutex s_DataSetLock;
bool s_bHaveDataSet = false;
char s_DataSet[1024];

// The configuration with its secret values masked, cut to its last bytes
// after masking (a cut value must not show).
void AttachMaskedConfig(HTTPSubmit_c& report, const char* path, const CrashInfoFile_s& file) {
  IOFile in;
  if (!in.Open(path, IOFILEFLAG_Read | IOFILEFLAG_Absolute)) return;
  std::string text;
  char block[16384];
  for (uint32_t n; (n = in.Read(block, sizeof block)) != 0;) text.append(block, n);
  in.Close();
  const std::string masked = MaskSecretConfigValues(text);
  report.AttachMemory(masked.data(), static_cast<uint32_t>(masked.size()), file.m_pName, true, file.m_nCap, nullptr);
}
}  // namespace

void PatcherCrash(ExceptionPointers_s* exception) {
  s_CrashLock.lock();  // never released
  WriteStatusFile(e_RunStateCrashed);
  if (exception != nullptr) ReportCrash(exception, "PatcherCrash");
  // No system fault reporting here; the exit status shows the crash.
  fflush(nullptr);
  const int signal = exception != nullptr ? exception->m_nSignal : 0;
  std::_Exit(signal > 0 ? 128 + signal : 1);
}

void InstallPatcherCrashHandler() {
  SetAppServices(AppServices_s{&HandleAssert, &ShowCrashDialog, &AddPatcherCrashInfo, &PatcherCrash});
  InstallErrorHandlers(&PatcherCrash);
}

void AddPatcherCrashInfo(HTTPSubmit_c& report) {
  report.AddProperty("IsPatcher", "True");
  for (const CrashInfoFile_s& file : k_CrashInfoFiles) {
    char path[4096];
    if (!IOFile::ResolvePath(path, sizeof path, file.m_pName, 0)) continue;
    if (strcmp(file.m_pName, "LocalConfig.xml") == 0)
      AttachMaskedConfig(report, path, file);
    else
      report.AttachFile(path, file.m_nCap, nullptr, false);
  }
  std::lock_guard<std::mutex> lock(s_DataSetLock);
  if (s_bHaveDataSet) report.AddProperty("DataSet", s_DataSet);
}

void SetCrashInfoDataSet(const char* host, const char* dataSet) {
  std::lock_guard<std::mutex> lock(s_DataSetLock);
  snprintf(s_DataSet, sizeof s_DataSet, "%s%s/", host ? host : "", dataSet ? dataSet : "");
  s_bHaveDataSet = true;
}

void ClearCrashInfoDataSet() {
  std::lock_guard<std::mutex> lock(s_DataSetLock);
  s_bHaveDataSet = false;
}

}  // namespace patcher_n
