// Index of this file:
// - state of the crash path (fixed storage: nothing here allocates after a crash)
// - signal assertions, parking, the guards and SIGTERM/SIGINT during a report
// - the exception record from the signal, the raw stack, the minidump
// - the hand-over to the report's helper process (command line, environment, wait)
// - the fatal-signal handler and the reporter thread of SIGTERM, SIGINT and sent signals
// - the public calls: install, park, ReportCrash, WriteCrashLog, SendBugReportNow, names
#include "CoreDebugReport/CrashHandler.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CoreCallstack/Callstack.h"
#include "CoreCallstack/ThreadCapture.h"
#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreDebugReport/ReportSettings.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreTech/CoreTask/Thread.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "Platform/DebugHelp/MiniDump.h"
#include "Platform/DebugHelp/ProcessMaps.h"
#include "Platform/DebugHelp/SafeText.h"
#include "Platform/Kernel/Debugger.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/SignalStack.h"
#include "Platform/Kernel/ThreadId.h"

using namespace vkDebugHelp_n;

namespace {

// ---- state of the crash path ----
constexpr uint32_t k_AccessViolation = 0xC0000005;
constexpr uint32_t k_InPageError = 0xC0000006;
constexpr uint32_t k_StackOverflow = 0xC00000FD;
constexpr uint32_t k_FatalAppExit = 0x40000015;
// The last guard of the report while the player is asked: well after the
// crash dialog's own wait (10 minutes), which ends the dialog first.
constexpr unsigned k_ReportSeconds = 900;
// The guard of everything before the player is asked (files, parking, the
// hand-over and the helper's symbols): a fault in the report itself ends the
// process promptly with the crash's status.
constexpr unsigned k_PrepareSeconds = 10;
unsigned s_nPrepareSeconds = k_PrepareSeconds;
// The helper's command line, published whole: a writer fills the set not
// published and then publishes it, so the crash path reads a finished one.
constexpr int k_MaxHelperArgs = 32;
constexpr size_t k_HelperArgBytes = 16384;
struct HelperArgs_s {
  char m_Text[k_HelperArgBytes];
  char* m_Args[k_MaxHelperArgs];
  int m_nCount;
};
HelperArgs_s s_HelperArgs[2];
std::atomic<int> s_nHelperArgs{-1};  // the published set; -1: no helper
std::mutex s_HelperArgsLock;         // writers only; the crash path takes no lock
// What the crashed process adds: its id, the crash and the progress pipe,
// which the helper finds at this descriptor (every other one past the
// standard three is closed before the exec).
constexpr int k_HelperProgressFd = 3;
constexpr int k_CrashArgs = 7;
char s_CrashArgText[k_CrashArgs][640];
char* s_HelperArgv[k_MaxHelperArgs + k_CrashArgs + 1];
// The helper's environment: this process's, less what it keeps from children.
constexpr int k_MaxHelperEnv = 4096;
char* s_HelperEnv[k_MaxHelperEnv + 1];
// How long the crash waits for the other threads to stop.
constexpr int k_ParkWaitMs = 1000;
constexpr int k_MaxParked = 1024;
constexpr int k_MaxFrames = 256;

const int k_FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
const int k_EndSignals[] = {SIGINT, SIGTERM};
constexpr int k_SignalSlots = 65;

struct sigaction s_Saved[k_SignalSlots];
bool s_bSaved[k_SignalSlots];
CrashFilter_t s_pFilter = &DefaultCrashFilter;
std::atomic<pid_t> s_nCrashingThread{0};
MiniDumpNameCallback_t s_pMiniDumpName = nullptr;
char s_MiniDumpPath[1024];
char s_LogText[256 * 1024];
char s_SymbolText[65536];
uintptr_t s_Frames[k_MaxFrames];

// The exception of the crash whose signal assertion runs; a fault inside the
// assertion writes its crash files before the process ends.
std::atomic<ExceptionPointers_s*> s_pAsserting{nullptr};
// SIGINT and SIGTERM are reported by the signal reporter thread, woken through
// this pipe: the handler only writes the signal number.
int s_SignalPipe[2] = {-1, -1};
std::atomic<bool> s_bReporterRunning{false};
// A fatal signal that another process sent lands on whichever thread the kernel
// picks, perhaps one inside the allocator with its lock held, where the report
// would hang. It is handed to the reporter thread, which holds no lock while it
// waits on its pipe; the sender's siginfo is kept for it.
pthread_t s_ReporterThread;
std::atomic<bool> s_bReporterKnown{false};
siginfo_t s_SentInfo;
std::atomic<bool> s_bSentInfoKept{false};
// The signal of the crash being reported (0: none, or a report without one) and
// the dialog process the last guard ends with it.
std::atomic<int> s_nCrashSignal{0};
std::atomic<pid_t> s_nReportChild{0};
// SIGTERM or SIGINT came while the crash files were written: the process ends
// as soon as they are.
std::atomic<bool> s_bCrashFilesWritten{false};
std::atomic<bool> s_bEndRequested{false};
// Set in a crash helper: the crashed process's minidump stays as it is.
std::atomic<bool> s_bMiniDumpKept{false};
// Threads stopped by ParkOtherThreads so far.
std::atomic<int> s_nParked{0};
pid_t s_ParkedIds[k_MaxParked];

using vkKernel_n::CurrentThreadId;

// ---- signal assertions, parking, the guards and SIGTERM/SIGINT during a report ----
// The assertion a signal raises ahead of its default handling. One call site per
// signal, so that each fires once.
void ReportSignalAssertion(int sig) {
  constexpr const char* k_Source = "CoreDebug\\Error.Windows";
  switch (sig) {
    case SIGABRT:
      vkReportAt("Abnormal program termination (SIGABRT).", k_Source, 201, 0);
      break;
    case SIGFPE:
      vkReportAt("Floating-point error (SIGFPE).", k_Source, 206, 0);
      break;
    case SIGILL:
      vkReportAt("Illegal instruction (SIGILL).", k_Source, 211, 0);
      break;
    case SIGINT:
      vkReportAt("Interruption request (SIGINT).", k_Source, 216, 0);
      break;
    case SIGTERM:
      vkReportAt("Termination request (SIGTERM).", k_Source, 226, 0);
      break;
    default:
      break;
  }
}

void ResetAndRaise(int sig) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

int ParkSignal() { return SIGRTMIN + 5; }

// A parked thread stays here, every signal blocked, until the process ends.
[[noreturn]] void ParkHere() {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  for (;;) sigsuspend(&all);
}

void OnParkSignal(int) {
  s_nParked.fetch_add(1);
  ParkHere();
}

// Ends the report's child (the helper leads its own process group, which its
// dialog joins) and the process with the crash's status. Not noreturn, as
// EndProcessNow is not.
void EndWithCrashStatus() {
  const pid_t child = s_nReportChild.load();
  if (child > 0) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
  }
  const int sig = s_nCrashSignal.load();
  EndProcessNow(sig > 0 ? 128 + sig : 1);
}

// The last guard: the report did not end in time.
void OnReportDeadline(int) {
  const char text[] = "The crash report did not end in time.\n";
  SafeWriteAll(STDERR_FILENO, text, sizeof text - 1);
  EndWithCrashStatus();
}

// A handler of the report on the alternate stack, every other signal blocked while it runs.
void SetReportHandler(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  sigfillset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void StartReportDeadline() {
  SetReportHandler(SIGALRM, &OnReportDeadline);
  alarm(s_nPrepareSeconds);
}

// During a report SIGTERM and SIGINT end the process with the crash's status,
// once the crash files are written.
void OnEndSignalWhileCrashing(int) {
  if (s_bCrashFilesWritten.load()) EndWithCrashStatus();
  s_bEndRequested.store(true);
}

// Whoever installed a handler since (the message pump's writes to a loop that
// is parked now), the crash's own takes SIGTERM and SIGINT.
void HoldEndSignals() {
  for (int sig : k_EndSignals) SetReportHandler(sig, &OnEndSignalWhileCrashing);
}

void MarkCrashFilesWritten() {
  s_bCrashFilesWritten.store(true);
  if (s_bEndRequested.load()) EndWithCrashStatus();
}

struct LinuxDirent64_s {
  uint64_t m_nInode;
  int64_t m_nOffset;
  unsigned short m_nLength;
  unsigned char m_nType;
  char m_Name[1];
};

// Calls `each` with every entry of the folder `fd` whose name is a number,
// through raw calls only (no heap, no lock).
template <typename Each>
void ForEachNumberedEntry(int fd, Each each) {
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const LinuxDirent64_s* entry = reinterpret_cast<const LinuxDirent64_s*>(buffer + at);
      at += entry->m_nLength;
      long number = 0;
      const char* p = entry->m_Name;
      for (; *p >= '0' && *p <= '9'; ++p) number = number * 10 + (*p - '0');
      if (*p == '\0' && p != entry->m_Name) each(number);
    }
  }
}

// Closes every descriptor from `first` on (in a fresh child before its exec).
void CloseDescriptorsFrom(int first) {
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  const int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Again from the start until a pass closes nothing: closing moves the listing.
  for (bool closed = true; closed;) {
    closed = false;
    lseek(fd, 0, SEEK_SET);
    ForEachNumberedEntry(fd, [&](long number) {
      if (number >= first && number != fd && close(static_cast<int>(number)) == 0) closed = true;
    });
  }
  close(fd);
}

bool AlreadySignalled(pid_t tid, int count) {
  for (int i = 0; i < count; ++i)
    if (s_ParkedIds[i] == tid) return true;
  return false;
}

// Sends the park signal to every thread of the process but this one not
// signalled yet; the count of threads signalled in all.
int SignalOtherThreads(int count) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return count;
  const pid_t self = CurrentThreadId(), process = getpid();
  ForEachNumberedEntry(fd, [&](long number) {
    const pid_t tid = static_cast<pid_t>(number);
    if (tid <= 0 || tid == self || AlreadySignalled(tid, count) || count >= k_MaxParked) return;
    if (syscall(SYS_tgkill, process, tid, ParkSignal()) == 0) s_ParkedIds[count++] = tid;
  });
  close(fd);
  return count;
}

// ---- the exception record from the signal, the raw stack, the minidump ----
// A signal that another process sent (kill, sigqueue): its siginfo names the
// sender, not a faulting address.
bool SentByOtherProcess(const siginfo_t* info) {
  return info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
}

void FillException(ExceptionPointers_s& e, int sig, const siginfo_t* info, const ucontext_t* uc) {
  memset(&e, 0, sizeof e);
  e.m_nSignal = sig;
  e.m_pSignalInfo = info;
  e.m_pContext = uc;
  e.m_nThreadId = CurrentThreadId();
  const greg_t* g = uc->uc_mcontext.gregs;
  e.m_nAddress = static_cast<uint64_t>(g[REG_RIP]);
  const uint64_t address = reinterpret_cast<uint64_t>(info ? info->si_addr : nullptr);
  const int code = info ? info->si_code : 0;
  if (SentByOtherProcess(info)) {
    // Named by the signal; the record keeps the sender's process and user ids.
    e.m_nCode = k_FatalAppExit;
    e.m_Parameters[0] = static_cast<uint64_t>(info->si_pid);
    e.m_Parameters[1] = static_cast<uint64_t>(info->si_uid);
    e.m_nParameterCount = 2;
    return;
  }
  switch (sig) {
    case SIGSEGV: {
      const uint64_t err = static_cast<uint64_t>(g[REG_ERR]);
      e.m_nCode = k_AccessViolation;
      e.m_Parameters[0] = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
      e.m_Parameters[1] = address;
      e.m_nParameterCount = 2;
      // Near the recorded stack limit, whatever the si_code: the main thread's
      // stack fails to grow (SEGV_MAPERR), a thread hits its guard page
      // (SEGV_ACCERR). Without a record, a protected page right at the stack pointer.
      if (vkKernel_n::GetThreadStackLimit() != 0) {
        if (vkKernel_n::IsStackOverflowAddress(address)) e.m_nCode = k_StackOverflow;
      } else {
        const uint64_t sp = static_cast<uint64_t>(g[REG_RSP]);
        const uint64_t distance = address > sp ? address - sp : sp - address;
        if (distance < 65536 && code == SEGV_ACCERR) e.m_nCode = k_StackOverflow;
      }
      break;
    }
    case SIGBUS:
      e.m_nCode = k_InPageError;
      e.m_Parameters[0] = 0;
      e.m_Parameters[1] = address;
      e.m_Parameters[2] = static_cast<uint64_t>(code);
      e.m_nParameterCount = 3;
      break;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          e.m_nCode = 0xC0000094;
          break;
        case FPE_INTOVF:
          e.m_nCode = 0xC0000095;
          break;
        case FPE_FLTDIV:
          e.m_nCode = 0xC000008E;
          break;
        case FPE_FLTOVF:
          e.m_nCode = 0xC0000091;
          break;
        case FPE_FLTUND:
          e.m_nCode = 0xC0000093;
          break;
        case FPE_FLTRES:
          e.m_nCode = 0xC000008F;
          break;
        case FPE_FLTSUB:
          e.m_nCode = 0xC000008C;
          break;
        default:
          e.m_nCode = 0xC0000090;
          break;
      }
      break;
    case SIGILL:
      e.m_nCode = (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
      break;
    default:
      e.m_nCode = k_FatalAppExit;
      break;
  }
}

// Return addresses by the frame-pointer chain from the context; safe in a signal handler.
int WalkFramePointers(const ucontext_t* uc, uintptr_t* out, int maximum) {
  const greg_t* g = uc->uc_mcontext.gregs;
  int count = 0;
  out[count++] = static_cast<uintptr_t>(g[REG_RIP]);
  uintptr_t frame = static_cast<uintptr_t>(g[REG_RBP]);
  while (count < maximum && frame != 0 && (frame & 7) == 0) {
    uintptr_t pair[2];
    if (!SafeReadMemory(frame, pair, sizeof pair) || pair[1] == 0) break;
    out[count++] = pair[1];
    if (pair[0] <= frame) break;
    frame = pair[0];
  }
  return count;
}

void WriteTextFile(const char* path, const char* text, size_t size) {
  int fd = SafeCreateFile(path);
  if (fd < 0) return;
  SafeWriteAll(fd, text, size);
  close(fd);
}

void WriteMiniDumpUnlocked(const ExceptionPointers_s* e) {
  const char* path = GetMiniDumpName();
  int fd = SafeCreateFile(path);
  if (fd < 0) return;
  MiniDumpException_s dump;
  memset(&dump, 0, sizeof dump);
  dump.m_nThreadId = e->m_nThreadId;
  dump.m_pContext = e->m_pContext;
  dump.m_nCode = e->m_nCode;
  dump.m_nAddress = e->m_nAddress;
  dump.m_nParameterCount = e->m_nParameterCount;
  for (uint32_t i = 0; i < 15; ++i) dump.m_Parameters[i] = e->m_Parameters[i];
  if (!WriteMiniDumpFile(fd, dump)) {
    const int error = errno;
    char text[128];
    SafeText_c t(text, sizeof text);
    t.Add("MiniDump creation failed.  GetLastError returned 0x").AddHex(static_cast<uint32_t>(error), 0).Add(".\n");
    ftruncate(fd, 0);
    lseek(fd, 0, SEEK_SET);
    SafeWriteAll(fd, t.Text(), t.Length());
  }
  close(fd);
}

// ---- the hand-over to the report's helper process ----
// The largest gap between the mappings of the last snapshot, below the
// highest application address.
uint64_t LargestFreeRegion() {
  constexpr uintptr_t k_Top = 0x7FFFFFFEFFFF, k_Low = 0x10000;
  uintptr_t previousEnd = k_Low;
  uint64_t best = 0;
  for (int i = 0; i < GetMapRegionCount(); ++i) {
    const MapRegion_s& r = GetMapRegion(i);
    if (r.m_nStart > k_Top) break;
    if (r.m_nStart > previousEnd && r.m_nStart - previousEnd > best) best = r.m_nStart - previousEnd;
    if (r.m_nEnd > previousEnd) previousEnd = r.m_nEnd;
  }
  if (k_Top + 1 > previousEnd && k_Top + 1 - previousEnd > best) best = k_Top + 1 - previousEnd;
  return best;
}

// The helper's command line: the published set, then what names this crash.
char** BuildHelperArgv(const HelperArgs_s& fixed, const ExceptionPointers_s* e, const char* reportType) {
  int n = 0;
  for (int i = 0; i < fixed.m_nCount; ++i) s_HelperArgv[n++] = fixed.m_Args[i];
  const struct {
    const char* m_pName;
    uint64_t m_nValue;
  } k_Numbers[] = {{"--pid=", static_cast<uint64_t>(getpid())},
                   {"--signal=", static_cast<uint64_t>(e->m_nSignal)},
                   {"--code=", e->m_nCode},
                   {"--thread=", static_cast<uint64_t>(e->m_nThreadId)},
                   {"--largest-free=", LargestFreeRegion()},
                   {"--progress-fd=", static_cast<uint64_t>(k_HelperProgressFd)}};
  int slot = 0;
  for (const auto& number : k_Numbers) {
    SafeText_c t(s_CrashArgText[slot], sizeof s_CrashArgText[slot]);
    t.Add(number.m_pName).AddUDec(number.m_nValue);
    s_HelperArgv[n++] = s_CrashArgText[slot++];
  }
  SafeText_c t(s_CrashArgText[slot], sizeof s_CrashArgText[slot]);
  t.Add("--type=").Add(reportType ? reportType : "");
  s_HelperArgv[n++] = s_CrashArgText[slot];
  s_HelperArgv[n] = nullptr;
  return s_HelperArgv;
}

char** BuildHelperEnvironment() {
  int n = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr && n < k_MaxHelperEnv; ++entry)
    if (!vkKernel_n::IsEnvironmentEntryKeptFromChildren(*entry)) s_HelperEnv[n++] = *entry;
  s_HelperEnv[n] = nullptr;
  return s_HelperEnv;
}

// Reads the helper's progress until it ends: 'A' (the player is about to be
// asked, by the signal's assertion or the crash's windows) gives the long
// guard. Blocking reads only; the guard's alarm ends a helper that hangs.
void FollowHelper(int fd) {
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n == 1 && c == 'A') alarm(k_ReportSeconds);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// The report's second half in the helper program: a fresh process whose heap
// and locks the crash cannot have broken. Started by the raw fork system call
// (glibc's fork takes the allocator's locks) and exec at once; this process
// waits without heap or lock. False when no helper is set or it could not run.
bool RunReportHelper(const ExceptionPointers_s* e, const char* reportType) {
  const int set = s_nHelperArgs.load(std::memory_order_acquire);
  if (set < 0) return false;
  int progress[2];
  if (pipe2(progress, O_CLOEXEC) != 0) return false;
  char** argv = BuildHelperArgv(s_HelperArgs[set], e, reportType);
  char** envp = BuildHelperEnvironment();
  const pid_t child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (child == 0) {
    setpgid(0, 0);
    // Nothing of this process's but the standard streams and the progress pipe:
    // no transfer's socket, pipe or open file stays held while the player is asked.
    if (progress[1] != k_HelperProgressFd) dup2(progress[1], k_HelperProgressFd);
    fcntl(k_HelperProgressFd, F_SETFD, 0);
    CloseDescriptorsFrom(k_HelperProgressFd + 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp);
    EndProcessNow(127);
  }
  close(progress[1]);
  if (child < 0) {
    close(progress[0]);
    return false;
  }
  s_nReportChild.store(child);
  FollowHelper(progress[0]);
  close(progress[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  s_nReportChild.store(0);
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

// ---- the fatal-signal handler and the reporter thread ----
// True when the sent signal went to the reporter thread, which handles it instead.
bool HandOverToTheReporter(int sig, const siginfo_t* info) {
  if (!SentByOtherProcess(info) || !s_bReporterKnown.load() || pthread_equal(pthread_self(), s_ReporterThread))
    return false;
  bool kept = false;
  if (!s_bSentInfoKept.compare_exchange_strong(kept, true)) return true;  // one is on its way already
  s_SentInfo = *info;
  if (pthread_kill(s_ReporterThread, sig) == 0) return true;
  s_bSentInfoKept.store(false);
  return false;
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  if (HandOverToTheReporter(sig, info)) return;
  // On the reporter thread, the signal handed over stands for the one the sender sent.
  if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid() && s_bSentInfoKept.load() &&
      s_bReporterKnown.load() && pthread_equal(pthread_self(), s_ReporterThread))
    info = &s_SentInfo;
  const pid_t self = CurrentThreadId();
  pid_t expected = 0;
  if (!s_nCrashingThread.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      // A fault while reporting; inside the signal assertion the first crash's
      // files are not written yet.
      if (ExceptionPointers_s* first = s_pAsserting.exchange(nullptr)) {
        WriteCrashLog(first, false);
        WriteMiniDumpUnlocked(first);
        ResetAndRaise(first->m_nSignal);
      }
      ResetAndRaise(sig);
    }
    for (;;) pause();  // another thread reports; the process ends with it
  }
  ExceptionPointers_s e;
  FillException(e, sig, info, static_cast<const ucontext_t*>(context));
  s_nCrashSignal.store(sig);
  HoldEndSignals();
  KeepCrashedStatusFile();
  StartReportDeadline();
  if ((sig == SIGABRT || sig == SIGFPE || sig == SIGILL) && s_nHelperArgs.load() < 0) {
    // The assertion comes first, as the runtime's handlers raise it before the
    // crash filter; it is not signal-safe, so the run state is written before
    // it. With a helper, the helper raises it.
    s_pAsserting.store(&e);
    ReportSignalAssertion(sig);
    s_pAsserting.store(nullptr);
  }
  WriteCrashLog(&e, false);
  WriteMiniDumpUnlocked(&e);
  e.m_bFilesWritten = true;
  MarkCrashFilesWritten();
  // What follows is not signal-safe; the files above are already in place.
  if (s_pFilter != nullptr) s_pFilter(&e);
  ResetAndRaise(sig);
}

// SIGINT and SIGTERM arrive at any point of any thread, so the handler cannot
// raise the assertion itself: the reporter thread does, then ends the process
// by the signal's default action.
void OnEndSignal(int sig) {
  if (s_bReporterRunning.load()) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    const bool sent = write(s_SignalPipe[1], &number, 1) == 1;
    errno = saved;
    if (sent) return;
  }
  const char* text = sig == SIGINT ? "Interruption request (SIGINT).\n" : "Termination request (SIGTERM).\n";
  SafeWriteAll(STDERR_FILENO, text, SafeStrLen(text));
  ResetAndRaise(sig);
}

class SignalReporter_c : public Thread_c {
 protected:
  int Run() override {
    SetName("Signal Reporter");
    s_ReporterThread = pthread_self();
    s_bReporterKnown.store(true);
    s_bReporterKnown.notify_all();
    for (;;) {
      unsigned char number = 0;
      const ssize_t n = read(s_SignalPipe[0], &number, 1);
      if (n == 1) {
        ReportSignalAssertion(number);
        ResetAndRaise(number);
      }
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    s_bReporterKnown.store(false);
    s_bReporterRunning.store(false);
    return 0;
  }
};

// Started once; lives until the process ends.
void StartSignalReporter() {
  static bool s_bStarted = false;
  if (s_bStarted) return;
  s_bStarted = true;
  if (pipe2(s_SignalPipe, O_CLOEXEC) != 0) return;
  static SignalReporter_c* s_pReporter = new SignalReporter_c;
  s_bReporterRunning.store(true);
  if (!s_pReporter->Start(false)) {
    s_bReporterRunning.store(false);
    return;
  }
  // A signal sent from now on finds the thread it is handed to.
  s_bReporterKnown.wait(false);
}

void Install(int sig, const struct sigaction& action) {
  struct sigaction previous;
  if (sigaction(sig, &action, &previous) == 0 && !s_bSaved[sig]) {
    s_Saved[sig] = previous;
    s_bSaved[sig] = true;
  }
}

}  // namespace

// ---- the public calls ----
void InstallErrorHandlers(CrashFilter_t filter) {
  s_pFilter = filter ? filter : &DefaultCrashFilter;
  // Loaded now, so that the crash path does not load it.
  vkCallstack_n::EnsureDbgHelp();
  uintptr_t frames[4];
  vkCallstack_n::CaptureCallStack(frames, 4, false);  // libunwind's first-use set-up
  ReadProcessMaps();
  if (s_MiniDumpPath[0] == '\0') GetMiniDumpName();
  StartSignalReporter();
  // The installing thread's own; every thread the engine starts takes one too.
  vkKernel_n::EnsureSignalStack();
  struct sigaction fatal;
  memset(&fatal, 0, sizeof fatal);
  fatal.sa_sigaction = &OnFatalSignal;
  fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fatal.sa_mask);
  for (int sig : k_FatalSignals) Install(sig, fatal);
  struct sigaction end;
  memset(&end, 0, sizeof end);
  end.sa_handler = &OnEndSignal;
  end.sa_flags = SA_ONSTACK;
  sigemptyset(&end.sa_mask);
  for (int sig : k_EndSignals) Install(sig, end);
}

void RestoreErrorHandlers() {
  for (int sig = 0; sig < k_SignalSlots; ++sig)
    if (s_bSaved[sig]) {
      sigaction(sig, &s_Saved[sig], nullptr);
      s_bSaved[sig] = false;
    }
}

void DefaultCrashFilter(ExceptionPointers_s* exception) {
  ReportCrash(exception, "PatcherCrash");
  KeepCrashedStatusFile();
}

bool IsCrashInProgress() { return s_nCrashingThread.load() != 0; }

void ParkIfCrashing() {
  const pid_t crashing = s_nCrashingThread.load();
  if (crashing == 0 || crashing == CurrentThreadId()) return;
  // Counted as parked: the park signal it may get stays blocked here.
  s_nParked.fetch_add(1);
  ParkHere();
}

void ParkOtherThreads() {
  pid_t expected = 0;
  s_nCrashingThread.compare_exchange_strong(expected, CurrentThreadId());
  struct sigaction park;
  memset(&park, 0, sizeof park);
  park.sa_handler = &OnParkSignal;
  park.sa_flags = SA_ONSTACK;
  sigfillset(&park.sa_mask);
  sigaction(ParkSignal(), &park, nullptr);
  // Threads started meanwhile are found by the next look.
  int count = 0;
  for (int look = 0; look < 3; ++look) {
    const int before = count;
    count = SignalOtherThreads(count);
    if (count == before) break;
    for (int waited = 0; s_nParked.load() < count && waited < k_ParkWaitMs; ++waited) {
      const timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
    }
  }
}

void SetCrashReportChild(pid_t child) { s_nReportChild.store(child); }

__attribute__((noinline)) void EndProcessNow(int status) { syscall(SYS_exit_group, status); }

bool SetCrashReportHelper(const char* const* args, int count) {
  std::lock_guard<std::mutex> lock(s_HelperArgsLock);
  if (args == nullptr || count <= 0) {
    s_nHelperArgs.store(-1, std::memory_order_release);
    return true;
  }
  if (count > k_MaxHelperArgs) return false;
  const int published = s_nHelperArgs.load(std::memory_order_relaxed);
  HelperArgs_s& set = s_HelperArgs[published == 0 ? 1 : 0];
  size_t used = 0;
  for (int i = 0; i < count; ++i) {
    const size_t length = strlen(args[i]);
    if (used + length + 1 > sizeof set.m_Text) return false;
    memcpy(set.m_Text + used, args[i], length + 1);
    set.m_Args[i] = set.m_Text + used;
    used += length + 1;
  }
  set.m_nCount = count;
  s_nHelperArgs.store(published == 0 ? 1 : 0, std::memory_order_release);
  return true;
}

bool HasCrashReportHelper() { return s_nHelperArgs.load() >= 0; }

void SetCrashReportPrepareSecondsForTests(unsigned seconds) {
  s_nPrepareSeconds = seconds > 0 ? seconds : k_PrepareSeconds;
}

void RaiseSignalAssertion(int sig) { ReportSignalAssertion(sig); }

void KeepMiniDumpFile() { s_bMiniDumpKept.store(true); }

namespace {
// The helper could not run (its program missing or not executable): the crash
// log and stderr say so; the raw files stand as they are.
void NoteNoReport() {
  static const char k_Note[] = "\r\nNo crash report could be shown: the report program could not be started.\r\n";
  const int fd = open(GetCrashLogFileName(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    SafeWriteAll(fd, k_Note, sizeof k_Note - 1);
    close(fd);
  }
  SafeWriteAll(STDERR_FILENO, k_Note + 2, sizeof k_Note - 3);
}

// With a helper set: the crash files, the others parked, then the helper. From
// the parking on nothing here takes a lock or the heap, whether the helper runs
// or not: without it the process ends with the raw files. False without a helper.
bool HandOverCrashReport(ExceptionPointers_s* e, const char* reportType) {
  if (s_nHelperArgs.load() < 0) return false;
  if (!e->m_bFilesWritten) {
    WriteCrashLog(e, false);
    WriteMiniDumpUnlocked(e);
    e->m_bFilesWritten = true;
  }
  ParkOtherThreads();
  KeepCrashedStatusFile();
  RestoreErrorHandlers();
  HoldEndSignals();
  MarkCrashFilesWritten();
  if (!RunReportHelper(e, reportType)) NoteNoReport();
  return true;
}
}  // namespace

void ReportCrash(ExceptionPointers_s* e, const char* reportType) {
  if (HandOverCrashReport(e, reportType)) return;
  WriteCrashLog(e, true);
  if (!e->m_bFilesWritten) WriteMiniDump(e);
  // Nothing else runs once the dialog is up: no patching, downloads, frames or game start.
  ParkOtherThreads();
  KeepCrashedStatusFile();  // whatever a thread did to the file before it stopped
  // Only now: until the others are parked, a fault on one of them must find the
  // crash handler, which holds it, not the default action ending the process.
  RestoreErrorHandlers();
  HoldEndSignals();
  MarkCrashFilesWritten();
  if (s_nCrashSignal.load() != 0) alarm(k_ReportSeconds);  // the player is asked now
  std::string text = std::string(GetExceptionName(e->m_nCode, e->m_nSignal)) + " - the program has crashed.";
  ShowMessageBox("Crash", text.c_str());
  int answer = GetDialogAnswer("VK_CRASH_DIALOG_ANSWER", 0);
  if (answer == 0) answer = ShowCrashDialog();
  if (answer != e_CrashDialogSend) return;
  SendCrashReport(FormatHex8(GetBugReportSignature(e->m_pContext)).c_str(), reportType,
                  MemoryManager_n::GetLargestFreeRegion(nullptr));
}

bool SendCrashReport(const char* uniqueId, const char* reportType, uint64_t largestFree) {
  HTTPSubmit_c* report = HTTPSubmit_c::CreateSharedWithId(uniqueId, GetErrorUserEmail(), reportType, nullptr);
  report->AddProperty("LargestAvailableMemoryBlock", std::to_string(largestFree).c_str());
  report->AddProperty("UserComment", GetErrorUserComment());
  report->AttachFile(GetCrashLogFileName(), BugReportSettings_s::k_nLogCap, nullptr, false);
  report->AttachFile(GetRawCallstackFileName(), BugReportSettings_s::k_nLogCap, nullptr, false);
  report->AttachFile(GetMiniDumpName(), BugReportSettings_s::k_nMiniDumpCap, "application/octetstream", false);
  return SendBugReportNow(report);
}

void WriteCrashLog(const ExceptionPointers_s* e, bool symbols) {
  if (e == nullptr || e->m_pContext == nullptr) return;
  const ucontext_t* uc = e->m_pContext;
  const greg_t* g = uc->uc_mcontext.gregs;
  ReadProcessMaps();
  SafeText_c t(s_LogText, sizeof s_LogText);
  const Module_s* module = FindModule(e->m_nAddress);
  const char* moduleName = module ? module->m_pPath : "<Unknown>";
  t.Add(GetExceptionName(e->m_nCode, e->m_nSignal)).Add(" (0x").AddHex(e->m_nCode, 8).Add(") in ").Add(moduleName);
  t.Add("\r\n");
  const uint64_t kind = e->m_Parameters[0], address = e->m_Parameters[1];
  if (SentByOtherProcess(e->m_pSignalInfo)) {
    const char* abbrev = sigabbrev_np(e->m_nSignal);
    t.Add("Signal SIG").Add(abbrev ? abbrev : "?").Add(" sent by process ");
    t.AddDec(e->m_pSignalInfo->si_pid).Add(" (user ");
    t.AddDec(static_cast<int64_t>(e->m_pSignalInfo->si_uid)).Add(").\r\n");
  } else if (e->m_nCode == k_AccessViolation && e->m_nParameterCount >= 2) {
    uint8_t probe;
    if (kind == 0)
      t.Add("Access violation reading from memory location 0x").AddHex(address, 16).Add(".\r\n");
    else if (kind == 1 && !SafeReadMemory(address, &probe, 1))
      t.Add("Access violation writing to memory location 0x").AddHex(address, 16).Add(".\r\n");
    else if (kind == 1)
      t.Add("Access violation writing to write-protected memory location 0x")
          .AddHex(address, 16)
          .Add(".\r\nThis could be a random memory overwrite happening.\r\n");
    else if (kind == 8)
      t.Add("Data execution prevention violation at memory location 0x").AddHex(address, 16).Add(".\r\n");
  } else if (e->m_nCode == k_InPageError && e->m_nParameterCount >= 3) {
    const char* lead = kind == 0   ? "In page error reading from memory location 0x"
                       : kind == 1 ? "In page error writing to memory location 0x"
                       : kind == 8 ? "Data execution prevention violation at memory location 0x"
                                   : nullptr;
    if (lead != nullptr) t.Add(lead).AddHex(address, 16).Add(". NTSTATUS=0x").AddHex(e->m_Parameters[2], 8).Add("\r\n");
  }
  t.Add("\r\n\r\nRegisters\r\n");
  static const struct {
    const char* name;
    int reg;
  } k_Registers[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
                     {"RDI", REG_RDI}, {"RSP", REG_RSP}, {"RBP", REG_RBP}, {"RIP", REG_RIP}, {"R8", REG_R8},
                     {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13},
                     {"R14", REG_R14}, {"R15", REG_R15}};
  for (const auto& r : k_Registers) t.Add(r.name).Add(":").AddHex(static_cast<uint64_t>(g[r.reg]), 16).Add("\r\n");
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  t.Add("\r\nCS:").AddHex(csgsfs & 0xFFFF, 4).Add("  DS:").AddHex(0, 4).Add("  ES:").AddHex(0, 4).Add("\r\n");
  t.Add("FS:").AddHex((csgsfs >> 32) & 0xFFFF, 4).Add("  GS:").AddHex((csgsfs >> 16) & 0xFFFF, 4);
  t.Add("  SS:").AddHex((csgsfs >> 48) & 0xFFFF, 4).Add("\r\n");
  const uint32_t fpuControl = uc->uc_mcontext.fpregs ? uc->uc_mcontext.fpregs->cwd : 0;
  t.Add("\r\nFlags:   ").AddHex(static_cast<uint64_t>(g[REG_EFL]) & 0xFFFFFFFF, 8);
  t.Add("\r\nFPU Ctrl:").AddHex(fpuControl, 8).Add("\r\n");
  const uint64_t sp = static_cast<uint64_t>(g[REG_RSP]);
  uint32_t words[30];
  if (!SafeReadMemory(sp, words, sizeof words)) {
    t.Add("\r\n\r\nStack memory not accessible.");
  } else {
    t.Add("\r\n\r\nStack from address 0x").AddHex(sp, 16);
    for (int i = 0; i < 30; ++i) {
      if (i % 10 == 0) t.Add("\r\n");
      t.AddHex(words[i], 8, false).Add(" ");
    }
  }
  t.Add("\r\n\r\n\r\nCallstack\r\n");
  // libunwind's local walk takes no heap (its caches are pages of its own,
  // set up at install); the frame-pointer chain is the fallback.
  int count = vkCallstack_n::WalkContext(*uc, true, s_Frames, k_MaxFrames);
  if (count <= 1) count = WalkFramePointers(uc, s_Frames, k_MaxFrames);
  if (symbols &&
      vkCallstack_n::GetCallstackText(s_SymbolText, sizeof s_SymbolText, const_cast<ucontext_t*>(uc), false) > 0) {
    t.Add(s_SymbolText);
  } else {
    for (int i = 0; i < count; ++i) {
      const Module_s* m = FindModule(s_Frames[i]);
      t.Add("[0x").AddHex(s_Frames[i], 16).Add("] ");
      if (m != nullptr)
        t.Add(m->m_pPath).Add(" + 0x").AddHex(s_Frames[i] - m->m_nBase, 0);
      else
        t.Add("<Unknown>");
      t.Add("\r\n");
    }
  }
  WriteTextFile(GetCrashLogFileName(), t.Text(), t.Length());

  t.Clear();
  for (int i = 0; i < count; ++i) t.AddHex(s_Frames[i], 16).Add("\r\n");
  WriteTextFile(GetRawCallstackFileName(), t.Text(), t.Length());
}

int WriteMiniDump(const ExceptionPointers_s* e) {
  LockAssertion();
  WriteMiniDumpUnlocked(e);
  UnlockAssertion();
  return 1;
}

__attribute__((noinline)) void WriteMiniDumpHere() {
  if (vkKernel_n::IsDebuggerAttached() || s_bMiniDumpKept.load()) return;
  ucontext_t uc;
  if (getcontext(&uc) != 0) return;
  ExceptionPointers_s e;
  memset(&e, 0, sizeof e);
  e.m_nCode = k_AccessViolation;
  e.m_pContext = &uc;
  e.m_nAddress = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RIP]);
  e.m_nParameterCount = 2;
  e.m_Parameters[0] = 1;
  e.m_Parameters[1] = 0;
  e.m_nThreadId = CurrentThreadId();
  WriteMiniDump(&e);
}

bool SendBugReportNow(HTTPSubmit_c* report) {
  if (report == nullptr) return false;
  if (GetBugReportServer().empty()) {
    dbPrint(DB_IMPORTANT, "BugReport", "No bug report server is set; the report is not sent.\n");
    return false;
  }
  AddPatcherCrashInfo(*report);
  const int result = report->Send();
  if (result == e_BugReportOk) return true;
  static const char* const k_Texts[] = {"",
                                        "Timed out sending data.",
                                        "Invalid reply from server.",
                                        "Socket error while sending data.",
                                        "Error connecting to bug report server.",
                                        "Error looking up IP address of the bug report server.",
                                        "Error opening socket."};
  const char* reason = (result >= 1 && result <= 6) ? k_Texts[result] : "Unknown error.";
  std::string text = std::string("Failed sending bug report: ") + reason;
  MarkBlockingCall(true);
  ShowMessageBox("Bug Report", text.c_str());
  MarkBlockingCall(false);
  return false;
}

const char* GetExceptionName(uint32_t code, int signal) {
  static const struct {
    uint32_t code;
    const char* name;
  } k_Names[] = {{0x80000001, "Guard Page"},
                 {0x80000002, "Datatype Misalignment"},
                 {0x80000003, "Breakpoint"},
                 {0x80000004, "Single Step"},
                 {0xC0000005, "Access Violation"},
                 {0xC0000006, "In Page Error"},
                 {0xC0000008, "Invalid Handle"},
                 {0xC000001D, "Illegal Instruction"},
                 {0xC0000025, "Non Continuable Exception"},
                 {0xC0000026, "Invalid Disposition"},
                 {0xC000008C, "Array Bounds Exceeded"},
                 {0xC000008D, "Floating Point Denormal Operand"},
                 {0xC000008E, "Floating Point Divide By Zero"},
                 {0xC000008F, "Floating Point Inexact Result"},
                 {0xC0000090, "Floating Point Invalid Operation"},
                 {0xC0000091, "Floating Point Overflow"},
                 {0xC0000092, "Floating Point Stack Check"},
                 {0xC0000093, "Floating Point Underflow"},
                 {0xC0000094, "Integer Divide By Zero"},
                 {0xC0000095, "Integer Overflow"},
                 {0xC0000096, "Privileged Instruction"},
                 {0xC00000FD, "Stack Overflow"}};
  for (const auto& n : k_Names)
    if (n.code == code) return n.name;
  if (signal > 0) {
    const char* text = sigdescr_np(signal);
    if (text != nullptr) return text;
  }
  return "Unknown exception";
}

void SetMiniDumpNameCallback(MiniDumpNameCallback_t callback) { s_pMiniDumpName = callback; }

const char* GetMiniDumpName() {
  if (s_pMiniDumpName != nullptr) return s_pMiniDumpName();
  // The crash folder is that of the crash log.
  const char* log = GetCrashLogFileName();
  const char* slash = strrchr(log, '/');
  size_t folder = slash ? static_cast<size_t>(slash - log + 1) : 0;
  SafeText_c t(s_MiniDumpPath, sizeof s_MiniDumpPath);
  t.Add(log, folder).Add("MiniDump.dmp");
  return s_MiniDumpPath;
}

void OnPureCall() {
  vkReportAt("Pure virtual call.", "CoreDebug\\Error.Windows", 192, 0);
  abort();
}

extern "C" void __cxa_pure_virtual() { OnPureCall(); }
