/*
 * Turns a failed assertion into a stored record, a minidump, a decision and a bug report. The
 * handler writes message, source and frames into one process-wide record, returns early for a site
 * it has already reported, then names the frames, gets a decision and continues, breaks or ends
 * the process. ReportAssert and the getters read that same record, so they describe whichever
 * assertion was stored last. A recursive lock covers storing and reporting. The environment
 * answers a dialog first; the application's dialog service is asked only when the environment
 * gives no answer.
 */
#include "CoreDebugReport/ErrorHandler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "CoreCallstack/Callstack.h"
#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreDebugReport/ReportSettings.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/Modules.h"

namespace {

// These sizes fix the static buffers of the error state, so keeping the message and source text
// needs no heap. The line table is the largest: 256 frames of 1024 bytes make 256 KB.
constexpr size_t k_MessageSize = 8192;
constexpr size_t k_FileSize = 1024;
constexpr int k_MaxFrames = 256;
constexpr size_t k_LineSize = 1024;
constexpr size_t k_CommentSize = 65536;
constexpr size_t k_EmailSize = 1024;
constexpr size_t k_TypeSize = 512;
MessageBoxWindow_t s_pMessageBoxWindow = nullptr;

// The error-handler state: one record for the process, never reset.
struct ErrorState_s {
  char m_Message[k_MessageSize];
  char m_File[k_FileSize];
  int32_t m_nLine;
  uint32_t m_nFlags;
  uintptr_t m_Frames[k_MaxFrames];
  int m_nFrames;
  // Entry i is the text of m_Frames[i]. It is filled only when a site is reported; a repeat
  // replaces the frames and their count but not these lines.
  char m_Lines[k_MaxFrames][k_LineSize];
  char m_Comment[k_CommentSize];
  char m_Email[k_EmailSize];
  char m_Type[k_TypeSize];
  // Atomic because IsInAssertion reads it without taking the assertion lock.
  std::atomic<bool> m_bInAssertion;
};
ErrorState_s s_State;

// Recursive because the handler holds it while it calls ReportAssert, which takes it again on the
// same thread. It is never deleted, so an assertion in a static destructor still finds a live
// lock.
std::recursive_mutex& AssertLock() {
  static std::recursive_mutex* s_pLock = new std::recursive_mutex();  // lives until the process ends
  return *s_pLock;
}

// Sites already reported, one address each. The list has no lock of its own: the caller must hold
// the assertion lock.
std::vector<uintptr_t>& AssertedSiteList() {
  static std::vector<uintptr_t>* s_pSites = new std::vector<uintptr_t>();
  return *s_pSites;
}

// A size of 8192 keeps at most 8191 bytes and the ending null. The size must be at least 1, or
// size - 1 would wrap around.
void CopyCut(char* out, size_t size, const char* text) {
  if (text == nullptr) text = "";
  size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// Index of the first frame past those up to and including the first one inside
// AssertFailed (or its other entry points).
int FirstCallerFrame(const uintptr_t* frames, int count) {
  const void* targets[] = {reinterpret_cast<const void*>(&AssertFailed), reinterpret_cast<const void*>(&AssertFailedIn),
                           reinterpret_cast<const void*>(&AssertFailedWide)};
  // A frame holds a return address, which points past the call and may already lie in the next
  // function when the call comes last. Looking up the address less one stays inside the function
  // that made the call.
  for (int i = 0; i < count; ++i) {
    vkKernel_n::AddressInfo_s info;
    if (vkKernel_n::LookupAddress(reinterpret_cast<const void*>(frames[i] - 1), &info) == 0 &&
        std::find(std::begin(targets), std::end(targets), info.m_pSymbolAddress) != std::end(targets)) {
      return i + 1;
    }
  }
  // No symbol: the handler's own frame and AssertFailed's.
  return count >= 2 ? 2 : count;
}

// The assertion dialog: its text to the log and stderr, the answer from the policy.
int AskAssertDialog() {
  std::string text = std::string("Assertion Failed...\n") + s_State.m_Message + "\n" + s_State.m_File + " (" +
                     std::to_string(s_State.m_nLine) + ")\n";
  for (int i = 0; i < s_State.m_nFrames; ++i) text += std::string(s_State.m_Lines[i]) + "\n";
  // The message may hold percent signs, so the text is passed as an argument and not as the
  // format.
  fprintf(stderr, "%s", text.c_str());
  dbPrint(DB_ERROR, "Assert", "%s", text.c_str());
  // A fallback of 0 is no known answer, so it marks an unset or unknown variable and hands the
  // question to the dialog service.
  const int answer = GetDialogAnswer("VK_ASSERT_ANSWER", 0);
  if (answer == 0) return HandleAssert();
  // A hidden "Attempt to Continue" cannot be chosen: naming it quits.
  if (answer == e_HandleAssertContinue && (s_State.m_nFlags & (e_AssertFatal | e_AssertNoContinue)))
    return e_HandleAssertQuit;
  return answer;
}

// Frames the next assertion of this thread stores instead of its own.
thread_local std::vector<uintptr_t> t_NextFrames;

// Message, source, line, flags and the caller's frames into the error state.
__attribute__((noinline)) void StoreAssertion(const char* message, const char* file, int32_t line, uint32_t flags) {
  CopyCut(s_State.m_Message, k_MessageSize, message);
  CopyCut(s_State.m_File, k_FileSize, file ? file : "Unknown File");
  s_State.m_nLine = line;
  s_State.m_nFlags = flags;
  // Frames given beforehand serve one assertion: they are cleared once copied, and the next
  // failure on this thread captures its own stack again. More than 256 of them are cut to the
  // first 256.
  if (!t_NextFrames.empty()) {
    s_State.m_nFrames = static_cast<int>(std::min<size_t>(t_NextFrames.size(), k_MaxFrames));
    std::copy_n(t_NextFrames.begin(), s_State.m_nFrames, s_State.m_Frames);
    t_NextFrames.clear();
    return;
  }
  uintptr_t frames[k_MaxFrames];
  int count = vkCallstack_n::CaptureCallStack(frames, k_MaxFrames, false);
  if (count < 0) count = 0;
  // Drops the reporting code's own frames from the top. With 12 frames captured and the entry
  // point found at index 2, first is 3 and the remaining 9 are stored, the failing caller at index
  // 0.
  const int first = FirstCallerFrame(frames, count);
  s_State.m_nFrames = count - first;
  for (int i = 0; i < s_State.m_nFrames; ++i) s_State.m_Frames[i] = frames[first + i];
}

// A repeat of a site that fired: message, source and frames describe it (its
// frames are not symbolised), nothing else happens.
void StoreRepeatedAssertion(const char* message, const char* file, int32_t line, uint32_t flags) {
  std::lock_guard<std::recursive_mutex> lock(AssertLock());
  StoreAssertion(message, file, line, flags);
}

}  // namespace

AssertHandler_t InstallAssertReporting() {
  // Both handlers are needed: this one only refreshes the stored record when a known site fails
  // again, the other makes the full report.
  SetAssertRepeatHandler(&StoreRepeatedAssertion);
  return SetAssertHandler(&ReportingAssertHandler);
}

__attribute__((noinline)) int ReportingAssertHandler(const char* message, const char* file, int32_t line,
                                                     uint32_t flags) {
  // Held through the dialog and the report, so a failure on another thread waits here and cannot
  // overwrite the record while it is being reported.
  std::lock_guard<std::recursive_mutex> lock(AssertLock());
  s_State.m_bInAssertion = true;
  MemoryManager_n::FlushProfileTrace();
  // Comes before the site check, because the check may fall back on the first stored frame and
  // because a repeat must still update the record.
  StoreAssertion(message, file, line, flags);

  // Once per site: keyed on the call site's return address (AssertFailed's own
  // key when it runs, which names a wide call's caller too).
  const uintptr_t site = GetAssertCallSite() != 0 ? GetAssertCallSite()
                         : s_State.m_nFrames > 0  ? s_State.m_Frames[0]
                                                  : 0;
  std::vector<uintptr_t>& sites = AssertedSiteList();
  for (uintptr_t known : sites)
    if (known == site) {
      s_State.m_bInAssertion = false;
      return e_AssertContinue;
    }
  // Added before the dump, the dialog and the report. If the same site fails again on this thread
  // during those steps, the recursive lock lets it in and the search above ends it at once.
  sites.push_back(site);

  // Written before the decision, so the dump exists by the time ReportAssert attaches it.
  WriteMiniDumpHere();

  for (int i = 0; i < s_State.m_nFrames; ++i)
    if (vkCallstack_n::GetSymbolText(s_State.m_Frames[i], s_State.m_Lines[i], k_LineSize, 0) < 0)
      s_State.m_Lines[i][0] = '\0';
  // Ends the list with an empty line, so text left by an earlier, deeper stack does not seem to
  // follow it.
  if (s_State.m_nFrames < k_MaxFrames) s_State.m_Lines[s_State.m_nFrames][0] = '\0';

  // A silent assertion asks nobody and takes the continue path, which still sends its report.
  const int decision = (flags & e_AssertSilent) ? e_HandleAssertContinue : AskAssertDialog();
  int result = e_AssertContinue;
  if (decision == e_HandleAssertContinue) {
    ReportAssert();
  } else if (decision == e_HandleAssertDebug) {
    fprintf(stderr, "Assertion Failed: %s\r\n", s_State.m_Message);
    if (flags & e_AssertReturnOnDebug)
      result = e_AssertBreak;
    else
      vkDebugBreak();
  } else if (decision == e_HandleAssertQuit || (s_State.m_nFlags & e_AssertFatal)) {
    // The order matters because _Exit ends the process at once, without destructors or exit
    // handlers: the run state and the report must be done first, and buffered output has to be
    // flushed by hand.
    WriteStatusFile(e_RunStateNone);
    ReportAssert();
    fflush(nullptr);
    std::_Exit(k_FatalAssertExitCode);
  }
  s_State.m_bInAssertion = false;
  return result;
}

void ReportAssert() {
  std::lock_guard<std::recursive_mutex> lock(AssertLock());
  // Read from the record and not passed in, so a DisableBugReport call made while the dialog was
  // open takes effect here.
  const uint32_t flags = s_State.m_nFlags;
  if (flags & e_AssertNoBugReport) return;
  std::string log = std::string("[File]\r\n") + s_State.m_File + " (" + std::to_string(s_State.m_nLine) +
                    ")\r\n\r\n[Details]\r\n" + s_State.m_Message + "\r\n\r\n[Last 100 Errors]\r\n\r\n\r\n";
  std::string raw;
  for (int i = 0; i < s_State.m_nFrames; ++i) {
    char text[32];
    // Eight digits is the least width, so a longer 64-bit address is printed whole.
    snprintf(text, sizeof text, "%08lx\n", static_cast<unsigned long>(s_State.m_Frames[i]));
    raw += text;
  }
  const bool fatal = (flags & e_AssertFatal) != 0;
  // Fatal assertions share one fixed signature, while others are signed from the call stack. The
  // id is the signed decimal form: 0xDEADBABE becomes "-559039810".
  const uint32_t signature = fatal ? 0xDEADBABEu : GetBugReportSignature(nullptr);
  const std::string id = std::to_string(static_cast<int32_t>(signature));
  const bool silent = (flags & e_AssertSilent) != 0;
  // A silent report is its own heap object, which SendInBackground frees. Otherwise the shared
  // report is refilled, and that one must not be deleted.
  HTTPSubmit_c* report = silent
                             ? HTTPSubmit_c::CreateWithId(id.c_str(), s_State.m_Email, s_State.m_Type, nullptr)
                             : HTTPSubmit_c::CreateSharedWithId(id.c_str(), s_State.m_Email, s_State.m_Type, nullptr);
  dbPrint(DB_ERROR, "BugReport", "Generating bugreport %s. FILE: %s:%d", id.c_str(), s_State.m_File, s_State.m_nLine);
  // Over the cap, the raw stack keeps its beginning, where the innermost frames are, and the log
  // below keeps its end.
  report->AttachMemory(raw.data(), static_cast<uint32_t>(raw.size()), "RawCallstack.txt", false,
                       BugReportSettings_s::k_nLogCap, nullptr);
  report->AttachMemory(log.data(), static_cast<uint32_t>(log.size()), "Assert.log", true,
                       BugReportSettings_s::k_nLogCap, nullptr);
  report->AttachFile(GetMiniDumpName(), BugReportSettings_s::k_nMiniDumpCap, "application/octetstream", false);
  report->AddProperty("UserComment", s_State.m_Comment);
  if (silent) {
    report->AddProperty("IsSilentAssert", "Yes");
    AddPatcherCrashInfo(*report);
    report->SendInBackground();
  } else {
    SendBugReportNow(report);
  }
}

// The text getters return pointers into the static record: they stay valid for the life of the
// process, but the next stored assertion changes what they point at.
const char* GetAssertMessage() { return s_State.m_Message; }
const char* GetAssertFile() { return s_State.m_File; }
int32_t GetAssertLine() { return s_State.m_nLine; }
int GetAssertCallstackCount() { return s_State.m_nFrames; }
const char* GetAssertCallstackLine(int index) {
  return index >= 0 && index < s_State.m_nFrames ? s_State.m_Lines[index] : nullptr;
}
uintptr_t GetAssertCallstackAddress(int index) {
  return index >= 0 && index < s_State.m_nFrames ? s_State.m_Frames[index] : 0;
}
uint32_t GetAssertFlags() { return s_State.m_nFlags; }
bool IsInAssertion() { return s_State.m_bInAssertion; }

// Comment, e-mail and type are not touched when an assertion is stored, so they stay for later
// reports until they are set again.
void SetErrorUserComment(const char* text) { CopyCut(s_State.m_Comment, k_CommentSize, text); }
void SetErrorUserEmail(const char* text) { CopyCut(s_State.m_Email, k_EmailSize, text); }
void SetErrorReportType(const char* text) { CopyCut(s_State.m_Type, k_TypeSize, text); }
const char* GetErrorUserComment() { return s_State.m_Comment; }
const char* GetErrorUserEmail() { return s_State.m_Email; }
const char* GetErrorReportType() { return s_State.m_Type; }
// Lasts for the stored assertion only, since storing the next one replaces the flags.
void DisableBugReport() { s_State.m_nFlags |= e_AssertNoBugReport; }

// A count of zero or less leaves the list empty, which means that the next assertion captures its
// own stack.
void SetNextAssertFrames(const uintptr_t* frames, int count) {
  t_NextFrames.assign(frames, frames + (count > 0 ? count : 0));
}

// Each lock needs an unlock on the same thread. A thread already inside the handler may take it
// again.
void LockAssertion() { AssertLock().lock(); }
void UnlockAssertion() { AssertLock().unlock(); }

int GetDialogAnswer(const char* variable, int fallback) {
  return ParseDialogAnswer(vkKernel_n::GetEnvironmentValue(variable), fallback);
}

int ParseDialogAnswer(const char* value, int fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  static const struct {
    const char* word;
    int answer;
  } k_Words[] = {{"continue", 1}, {"debug", 2}, {"quit", 3}, {"donotsend", 4}, {"send", 5}};
  for (const auto& w : k_Words)
    if (strcasecmp(value, w.word) == 0) return w.answer;
  // Accepts a whole number from 1 to 99 and nothing after it: "2" gives 2, while "2x", "0" and
  // "100" give the fallback.
  char* end = nullptr;
  long number = strtol(value, &end, 10);
  return (end != value && *end == '\0' && number > 0 && number < 100) ? static_cast<int>(number) : fallback;
}

void SetMessageBoxWindow(MessageBoxWindow_t window) { s_pMessageBoxWindow = window; }

void ShowMessageBox(const char* caption, const char* text, uint32_t flags) {
  fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  dbPrint(DB_ERROR, caption, "%s\n", text ? text : "");
  // The window's answer is dropped, so callers that need a decision must ask for it separately.
  if (s_pMessageBoxWindow != nullptr) s_pMessageBoxWindow(caption ? caption : "", text ? text : "", flags);
}
