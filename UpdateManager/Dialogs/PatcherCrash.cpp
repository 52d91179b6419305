#include "UpdateManager/Dialogs/PatcherCrash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebug/UrlMask.h"
#include "CoreDebug/dbConfig.h"
#include "CoreDebug/dbPrintState.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/CrashReportHelper.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreDebugReport/ReportSettings.h"
#include "CoreDebugReport/SecretMask.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Kernel/Process.h"
#include "UpdateManager/Dialogs/AssertDialog.h"
#include "UpdateManager/Dialogs/CrashDialog.h"
#include "UpdateManager/Dialogs/DialogAnswers.h"
#include "UpdateManager/Dialogs/MessageBoxDialog.h"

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

// What the crash helper is told besides the crash: where the installation is,
// where reports go and the data set. Kept under s_DataSetLock.
std::string s_HelperProgram;
std::string s_InstallFolder;
std::string s_BugReportHost;  // the setting as written: the helper parses it as this process did
std::string s_DataSetHost;
std::string s_DataSetName;

// Publishes the helper's command line (the crash path reads it without a lock).
void PublishCrashHelper() {
  if (s_HelperProgram.empty()) return;
  const std::string args[] = {s_HelperProgram,
                              "report",
                              "--install=" + s_InstallFolder,
                              "--bug-report-host=" + s_BugReportHost,
                              "--data-set-host=" + s_DataSetHost,
                              "--data-set=" + s_DataSetName,
                              s_bHaveDataSet ? "--data-set-known=1" : "--data-set-known=0"};
  const char* pointers[std::size(args)];
  for (size_t i = 0; i < std::size(args); ++i) pointers[i] = args[i].c_str();
  SetCrashReportHelper(pointers, static_cast<int>(std::size(args)));
}

bool TakeValue(const char* arg, const char* name, std::string& value) {
  const size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0) return false;
  value = arg + length;
  return true;
}

// Message boxes of the report are windows where a display exists (the dialog
// program's message mode, as the program's own boxes), unless the report's
// dialogs are answered for the player (automation): then no one would answer them.
int ShowReportMessageBox(const char* caption, const char* text, uint32_t flags) {
  if (!vkWindow_n::DialogDisplayAvailable() || GetRequestedCrashAnswer() != 0 || GetRequestedAssertAnswer() != 0)
    return 0;
  return ShowMessageBoxWindow(caption, text, flags);
}
}  // namespace

void PatcherCrash(ExceptionPointers_s* exception) {
  s_CrashLock.lock();  // never released
  KeepCrashedStatusFile();
  if (exception != nullptr) ReportCrash(exception, "PatcherCrash");
  // No system fault reporting here; the exit status shows the crash. After a
  // hand-over to the helper no stream is flushed: a parked thread may hold its lock.
  if (!HasCrashReportHelper()) fflush(nullptr);
  const int signal = exception != nullptr ? exception->m_nSignal : 0;
  EndProcessNow(signal > 0 ? 128 + signal : 1);
  __builtin_unreachable();
}

void InstallPatcherCrashHandler() {
  // A core would hold the login values of the command line and the environment.
  vkKernel_n::DisableCoreDumps();
  SetAppServices(AppServices_s{&HandleAssert, &ShowCrashDialog, &AddPatcherCrashInfo, &PatcherCrash});
  SetMessageBoxWindow(&ShowReportMessageBox);
  InstallErrorHandlers(&PatcherCrash);
  // The report's second half runs in the dialog program, beside this one.
  std::string self;
  if (vkKernel_n::GetExecutablePath(self) != 0) return;
  std::lock_guard<std::mutex> lock(s_DataSetLock);
  s_HelperProgram = self.substr(0, self.find_last_of('/') + 1) + "UpdateManagerDialog";
  PublishCrashHelper();
}

void SetCrashReportSettings(const char* installFolder, const char* bugReportHost) {
  std::lock_guard<std::mutex> lock(s_DataSetLock);
  s_InstallFolder = installFolder ? installFolder : "";
  s_BugReportHost = bugReportHost ? bugReportHost : "";
  ApplyBugReportHost(s_BugReportHost);
  PublishCrashHelper();
}

int RunCrashReportProgram(int argc, const char* const* argv) {
  CrashReportRequest_s request;
  std::string install, host, dataSetHost, dataSet, dataSetKnown;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (!TakeValue(arg, "--install=", install) && !TakeValue(arg, "--bug-report-host=", host) &&
        !TakeValue(arg, "--data-set-host=", dataSetHost) && !TakeValue(arg, "--data-set=", dataSet) &&
        !TakeValue(arg, "--data-set-known=", dataSetKnown) && !ParseCrashReportArgument(arg, request))
      return 2;
  }
  // The install and Data folders first, as the program has them: the crashed
  // process's log settings are found there, and its lines join that log.
  if (!install.empty()) {
    IOFile::AddSearchPath(install.c_str());
    IOFile::AddSearchPath((install + "Data").c_str());
  }
  dbResetConfig();
  dbLoadConfig("dbDebug.patcher");
  SetAppServices(AppServices_s{&HandleAssert, &ShowCrashDialog, &AddPatcherCrashInfo, nullptr});
  SetMessageBoxWindow(&ShowReportMessageBox);
  InstallAssertReporting();
  ApplyBugReportHost(host);
  if (dataSetKnown == "1") SetCrashInfoDataSet(dataSetHost.c_str(), dataSet.c_str());
  return RunCrashReport(request);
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
  s_DataSetHost = host ? host : "";
  s_DataSetName = dataSet ? dataSet : "";
  PublishCrashHelper();
}

void ClearCrashInfoDataSet() {
  std::lock_guard<std::mutex> lock(s_DataSetLock);
  s_bHaveDataSet = false;
  PublishCrashHelper();
}

}  // namespace patcher_n
