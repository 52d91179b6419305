#include "UpdateManager/Dialogs/PatcherCrash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebug/UrlMask.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreDebugReport/SecretMask.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Kernel/Process.h"
#include "UpdateManager/Dialogs/AssertDialog.h"
#include "UpdateManager/Dialogs/CrashDialog.h"

namespace patcher_n {
namespace {
// Constant-initialised, so the crash path creates nothing.
std::mutex s_CrashLock;
std::mutex s_DataSetLock;
bool s_bHaveDataSet = false;
char s_DataSet[1024];

// Bytes read ahead of a log's cap, so that a URL across the cut is masked whole.
constexpr uint32_t k_nMaskMargin = 4096;

// The file with its secrets masked (the configuration's secret values, every
// URL's password), cut to its last bytes after masking (a cut value must not
// show). A log is read from its last cap and margin bytes only.
void AttachMasked(HTTPSubmit_c& report, const char* path, const CrashInfoFile_s& file, bool config) {
  IOFile in;
  if (!in.Open(path, IOFILEFLAG_Read | IOFILEFLAG_Absolute)) return;
  const uint64_t size = in.GetSize();
  const uint64_t keep = uint64_t(file.m_nCap) + k_nMaskMargin;
  if (!config && size > keep) in.Seek(static_cast<int64_t>(size - keep), SEEK_SET);
  std::string text;
  char block[16384];
  for (uint32_t n; (n = in.Read(block, sizeof block)) != 0;) text.append(block, n);
  in.Close();
  const std::string masked = config ? MaskSecretConfigValues(text) : MaskUrlUserInfo(std::move(text));
  report.AttachMemory(masked.data(), static_cast<uint32_t>(masked.size()), file.m_pName, true, file.m_nCap, nullptr);
}
}  // namespace

void PatcherCrash(ExceptionPointers_s* exception) {
  s_CrashLock.lock();  // never released
  KeepCrashedStatusFile();
  if (exception != nullptr) ReportCrash(exception, "PatcherCrash");
  // No system fault reporting here; the exit status shows the crash.
  fflush(nullptr);
  const int signal = exception != nullptr ? exception->m_nSignal : 0;
  std::_Exit(signal > 0 ? 128 + signal : 1);
}

void InstallPatcherCrashHandler() {
  // A core would hold the login values of the command line and the environment.
  vkKernel_n::DisableCoreDumps();
  SetAppServices(AppServices_s{&HandleAssert, &ShowCrashDialog, &AddPatcherCrashInfo, &PatcherCrash});
  InstallErrorHandlers(&PatcherCrash);
}

void AddPatcherCrashInfo(HTTPSubmit_c& report) {
  report.AddProperty("IsPatcher", "True");
  for (const CrashInfoFile_s& file : k_CrashInfoFiles) {
    char path[4096];
    if (!IOFile::ResolvePath(path, sizeof path, file.m_pName, 0)) continue;
    AttachMasked(report, path, file, strcmp(file.m_pName, "LocalConfig.xml") == 0);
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
