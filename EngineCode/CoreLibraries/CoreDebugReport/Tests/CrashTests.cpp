#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "CoreTech/CoreTask/Thread.h"
#include "LoopbackServer.h"
#include "TestSupport/MiniDumpReader.h"
#include "TestSupport/TempDir.h"

namespace {

std::string ExePath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  return path;
}

// A read the sanitizers cannot see coming.
__attribute__((noinline)) int ReadNull(const int* p) {
  int value;
  asm volatile("movl (%1), %0" : "=r"(value) : "r"(p) : "memory");
  return value;
}

// Forks a process that sends this one SIGSEGV once a byte is written to the
// descriptor returned. The sender waits until this process is out of fork(): a
// signal taken while fork still holds the allocator's locks would hang the capture.
int ForkSegvSender() {
  const pid_t self = getpid();
  int ready[2];
  if (pipe(ready) != 0) _exit(2);
  if (fork() == 0) {
    char c;
    if (read(ready[0], &c, 1) == 1) kill(self, SIGSEGV);
    _exit(0);
  }
  return ready[1];
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    SetCrashFileFolder(m_Dir.Str().c_str());
  }
  void TearDown() override { SetCrashFileFolder(""); }
  std::string Read(const char* name) { return testsupport::ReadFile(m_Dir.File(name)); }
  testsupport::TempDir_c m_Dir;
};

TEST_F(CrashTest, NullReadLeavesTheCrashFilesAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        unsetenv("VK_CRASH_DIALOG_ANSWER");
        InstallErrorHandlers(nullptr);
        ReadNull(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string log = Read("CrashLog.txt");
  EXPECT_EQ(log.rfind("Access Violation (0xC0000005) in " + ExePath() + "\r\n", 0), 0u) << log.substr(0, 300);
  EXPECT_NE(log.find("\r\nAccess violation reading from memory location 0x0000000000000000.\r\n"), std::string::npos);
  EXPECT_NE(log.find("\r\n\r\nRegisters\r\nRAX:"), std::string::npos);
  EXPECT_NE(log.find("\r\n\r\nStack from address 0x"), std::string::npos);
  // The filter rewrote the call stack with symbols.
  EXPECT_NE(log.find("ReadNull"), std::string::npos);
  EXPECT_EQ(Read("status.bin"), std::string("Crashed\0", 8));
  const std::string raw = Read("RawCallstack.txt");
  EXPECT_GE(std::count(raw.begin(), raw.end(), '\n'), 2) << raw;

  testsupport::MiniDumpReader_c dump;
  ASSERT_TRUE(dump.Parse(Read("MiniDump.dmp"))) << dump.m_Error;
  ASSERT_EQ(dump.m_Threads.size(), 1u);
  EXPECT_EQ(dump.m_nExceptionCode, 0xC0000005u);
  EXPECT_EQ(dump.m_ExceptionParams, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(dump.m_nExceptionThread, dump.m_Threads[0].threadId);
  EXPECT_EQ(dump.m_Threads[0].rip, dump.m_nExceptionAddress);
  EXPECT_TRUE(dump.StackHolds(0, dump.m_Threads[0].rsp));
}

TEST_F(CrashTest, ASegvSentByAnotherProcessNamesTheSenderNotAnAddress) {
  EXPECT_EXIT(
      {
        unsetenv("VK_CRASH_DIALOG_ANSWER");
        InstallErrorHandlers(nullptr);
        const int go = ForkSegvSender();
        if (write(go, "x", 1) != 1) _exit(2);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string log = Read("CrashLog.txt");
  EXPECT_EQ(log.rfind("Segmentation fault (0x40000015) in ", 0), 0u) << log.substr(0, 300);
  const std::string sent = "\r\nSignal SIGSEGV sent by process ";
  const size_t at = log.find(sent);
  ASSERT_NE(at, std::string::npos) << log.substr(0, 300);
  const std::string user = " (user " + std::to_string(getuid()) + ").\r\n";
  EXPECT_EQ(log.find(user, at), log.find_first_not_of("0123456789", at + sent.size())) << log.substr(at, 80);
  EXPECT_EQ(log.find("Access violation"), std::string::npos);
  testsupport::MiniDumpReader_c dump;
  ASSERT_TRUE(dump.Parse(Read("MiniDump.dmp"))) << dump.m_Error;
  EXPECT_EQ(dump.m_nExceptionCode, 0x40000015u);
  ASSERT_EQ(dump.m_ExceptionParams.size(), 2u);
  EXPECT_EQ(dump.m_ExceptionParams[1], static_cast<uint64_t>(getuid()));
}

// The thread a sent signal lands on may hold a lock the report needs (here the
// main thread, which the kernel mostly picks, holds the filter's lock until the
// filter has begun): the report is made on the reporter thread, so the lock
// comes free; made where the signal landed, the filter waits on its own thread.
std::timed_mutex g_FilterLock;
std::atomic<bool> g_bFilterBegun{false};
void FilterNeedingTheLock(ExceptionPointers_s*) {
  g_bFilterBegun.store(true);
  if (!g_FilterLock.try_lock_for(std::chrono::seconds(20))) _exit(3);
  const char text[] = "filter ran\n";
  if (write(STDERR_FILENO, text, sizeof text - 1) < 0) _exit(4);
}

TEST_F(CrashTest, ASentSegvIsReportedOnTheReporterThreadNotWhereItLanded) {
  EXPECT_EXIT(
      {
        InstallErrorHandlers(&FilterNeedingTheLock);
        const int go = ForkSegvSender();
        g_FilterLock.lock();
        if (write(go, "x", 1) != 1) _exit(2);
        for (int i = 0; i < 30000 && !g_bFilterBegun.load(); ++i) usleep(1000);
        g_FilterLock.unlock();
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGSEGV), "filter ran");
  EXPECT_NE(Read("CrashLog.txt").find("\r\nSignal SIGSEGV sent by process "), std::string::npos);
}

TEST_F(CrashTest, SendReportPostsTheCrashFiles) {
  crashtest::LoopbackServer_c server(crashtest::Reply_e::Status200);
  SetBugReportServer("127.0.0.1");
  SetBugReportPort(server.Port());
  EXPECT_EXIT(
      {
        setenv("VK_CRASH_DIALOG_ANSWER", "send", 1);
        InstallErrorHandlers(nullptr);
        ReadNull(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  ResetBugReportSettings();
  ASSERT_TRUE(server.WaitForRequests(1));
  const std::string request = server.Requests()[0];
  EXPECT_NE(request.find("<Type>PatcherCrash</Type>"), std::string::npos);
  EXPECT_NE(request.find("<LargestAvailableMemoryBlock>"), std::string::npos);
  for (const char* element :
       {"<CrashLog.txt>", "<RawCallstack.txt>", "<MiniDump.dmp mimeType=\"application/octetstream\">"})
    EXPECT_NE(request.find(element), std::string::npos) << element;
}

// Each signal raises its assertion (source and line included) ahead of the
// crash capture, whose files and dialog text follow.
TEST_F(CrashTest, AbortFloatingPointAndIllegalInstructionAssertThenAreCaptured) {
  const struct {
    int sig;
    const char* assertion;  // the assertion's message, source and line on stderr
    const char* logStart;
  } cases[] = {
      {SIGABRT, "Abnormal program termination \\(SIGABRT\\)\\. \\(CoreDebug.Error\\.Windows 201\\)",
       "Aborted (0x40000015) in "},
      {SIGFPE, "Floating-point error \\(SIGFPE\\)\\. \\(CoreDebug.Error\\.Windows 206\\)",
       "Floating Point Invalid Operation (0xC0000090)"},
      {SIGILL, "Illegal instruction \\(SIGILL\\)\\. \\(CoreDebug.Error\\.Windows 211\\)",
       "Illegal Instruction (0xC000001D)"},
  };
  for (const auto& c : cases) {
    unlink(m_Dir.File("CrashLog.txt").c_str());
    EXPECT_EXIT(
        {
          InstallErrorHandlers(nullptr);
          if (c.sig == SIGABRT) abort();
          raise(c.sig);
        },
        ::testing::KilledBySignal(c.sig), std::string(c.assertion) + ".*the program has crashed")
        << c.sig;
    EXPECT_EQ(Read("CrashLog.txt").rfind(c.logStart, 0), 0u) << Read("CrashLog.txt").substr(0, 100);
    EXPECT_EQ(ReadStatusFile(), e_RunStateCrashed) << c.sig;
  }
}

int CrashingAssertHandler(const char*, const char*, int32_t, uint32_t) { return ReadNull(nullptr); }

// With the full assertion report the abort is reported, then captured; an
// assertion that itself faults still leaves the abort's crash files.
TEST_F(CrashTest, AbortAssertionThroughTheReportOrFaultingStillCaptures) {
  for (bool faulting : {false, true}) {
    unlink(m_Dir.File("CrashLog.txt").c_str());
    EXPECT_EXIT(
        {
          unsetenv("VK_ASSERT_ANSWER");
          if (faulting)
            SetAssertHandler(&CrashingAssertHandler);
          else
            InstallAssertReporting();
          InstallErrorHandlers(nullptr);
          abort();
        },
        ::testing::KilledBySignal(SIGABRT), faulting ? "" : "Abnormal program termination \\(SIGABRT\\)\\.")
        << faulting;
    EXPECT_EQ(Read("CrashLog.txt").rfind("Aborted (0x40000015) in ", 0), 0u) << faulting;
    EXPECT_EQ(ReadStatusFile(), e_RunStateCrashed) << faulting;
    testsupport::MiniDumpReader_c dump;
    ASSERT_TRUE(dump.Parse(Read("MiniDump.dmp"))) << faulting << ": " << dump.m_Error;
    EXPECT_EQ(dump.m_nExceptionCode, 0x40000015u) << faulting;
  }
}

// The assertion comes from the reporter thread; the signal then ends the process.
TEST_F(CrashTest, TerminationSignalsAssertThenEndTheProcess) {
  const struct {
    int sig;
    const char* assertion;
  } cases[] = {
      {SIGTERM, "Termination request \\(SIGTERM\\)\\. \\(CoreDebug.Error\\.Windows 226\\)"},
      {SIGINT, "Interruption request \\(SIGINT\\)\\. \\(CoreDebug.Error\\.Windows 216\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InstallErrorHandlers(nullptr);
          raise(c.sig);
          sleep(5);
          _exit(0);
        },
        ::testing::KilledBySignal(c.sig), c.assertion);
  }
  EXPECT_EQ(access(m_Dir.File("CrashLog.txt").c_str(), F_OK), -1);
}

volatile int s_nDepthLimit = INT_MAX;

// Recurses until the stack runs out.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[1] = 0;
  if (depth < s_nDepthLimit) frame[1] = static_cast<char>(Recurse(depth + 1));
  return frame[0] + frame[1];
}

void OverflowJob(void*) { Recurse(0); }

class OverflowThread_c : public Thread_c {
 protected:
  int Run() override {
    SetName("Overflow");
    return Recurse(0);
  }
};

enum OverflowWhere_e { e_OverflowMain, e_OverflowThread, e_OverflowWorker };

// The child's body: overflows the stack of the chosen thread and waits for the end.
[[noreturn]] void OverflowIn(OverflowWhere_e where) {
  unsetenv("VK_CRASH_DIALOG_ANSWER");
  alarm(60);  // bounds the test should the capture hang
  const rlimit stack = {8 << 20, 8 << 20};
  setrlimit(RLIMIT_STACK, &stack);
  InstallErrorHandlers(nullptr);
  if (where == e_OverflowMain) Recurse(0);
  if (where == e_OverflowThread) (new OverflowThread_c)->Start(false);
  if (where == e_OverflowWorker) {
    JobManager_c::GetInstance().Init(2);
    JobManager_c::AddJob(OverflowJob, nullptr, 0, e_AnyThread);
  }
  for (;;) pause();
}

// A stack overflow on each kind of thread the engine runs leaves all crash files.
TEST_F(CrashTest, StackOverflowOnAnyEngineThreadLeavesTheCrashFiles) {
  const struct {
    const char* name;
    OverflowWhere_e where;
  } cases[] = {
      {"main thread", e_OverflowMain}, {"Thread_c", e_OverflowThread}, {"job manager worker", e_OverflowWorker}};
  for (const auto& c : cases) {
    for (const char* name : {"status.bin", "CrashLog.txt", "RawCallstack.txt", "MiniDump.dmp"})
      unlink(m_Dir.File(name).c_str());
    EXPECT_EXIT(OverflowIn(c.where), ::testing::KilledBySignal(SIGSEGV), "") << c.name;
    EXPECT_EQ(Read("status.bin"), std::string("Crashed\0", 8)) << c.name;
    const std::string log = Read("CrashLog.txt");
    EXPECT_EQ(log.rfind("Stack Overflow (0xC00000FD) in ", 0), 0u) << c.name << "\n" << log.substr(0, 200);
    EXPECT_NE(log.find("Recurse"), std::string::npos) << c.name;
    EXPECT_NE(Read("RawCallstack.txt").find("\r\n"), std::string::npos) << c.name;
    testsupport::MiniDumpReader_c dump;
    ASSERT_TRUE(dump.Parse(Read("MiniDump.dmp"))) << c.name << ": " << dump.m_Error;
    EXPECT_EQ(dump.m_nExceptionCode, 0xC00000FDu) << c.name;
  }
}

const char* const k_HangingHelper[] = {"/bin/sh", "-c", "sleep 30"};

// The report's helper never asks the player: the short guard ends the process
// with the crash's status, its files written before the hand-over.
TEST_F(CrashTest, AHelperThatNeverAsksIsEndedByTheShortGuard) {
  EXPECT_EXIT(
      {
        unsetenv("VK_CRASH_DIALOG_ANSWER");
        InstallErrorHandlers(nullptr);
        SetCrashReportPrepareSecondsForTests(1);
        SetCrashReportHelper(k_HangingHelper, 3);
        ReadNull(nullptr);
      },
      ::testing::ExitedWithCode(128 + SIGSEGV), "The crash report did not end in time.");
  EXPECT_EQ(Read("status.bin"), std::string("Crashed", 8));
  EXPECT_NE(Read("CrashLog.txt").find("Access Violation"), std::string::npos);
  EXPECT_NE(Read("RawCallstack.txt").size(), 0u);
  testsupport::MiniDumpReader_c dump;
  EXPECT_TRUE(dump.Parse(Read("MiniDump.dmp")));
}

// The helper's program cannot run (missing, or there but not executable): the
// process ends at once with the crash's status and its raw files, and the crash
// log says no report could be shown; nothing after the parking waits on a lock.
TEST_F(CrashTest, AHelperThatCannotRunEndsTheCrashWithItsRawFiles) {
  const std::string plain = m_Dir.File("not-executable");
  ASSERT_TRUE(testsupport::WriteFile(plain, "#!/bin/sh\n"));
  for (const std::string& program : {m_Dir.File("missing"), plain}) {
    const char* const helper[] = {program.c_str()};
    EXPECT_EXIT(
        {
          unsetenv("VK_CRASH_DIALOG_ANSWER");
          InstallErrorHandlers(nullptr);
          SetCrashReportHelper(helper, 1);
          ReadNull(nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), "No crash report could be shown")
        << program;
    EXPECT_EQ(Read("status.bin"), std::string("Crashed", 8));
    const std::string log = Read("CrashLog.txt");
    EXPECT_EQ(log.rfind("Access Violation", 0), 0u) << log.substr(0, 100);
    EXPECT_NE(log.find("No crash report could be shown"), std::string::npos);
    EXPECT_NE(log.find(" + 0x"), std::string::npos) << "each raw frame names its module and offset";
    EXPECT_NE(Read("RawCallstack.txt").size(), 0u);
    testsupport::MiniDumpReader_c dump;
    EXPECT_TRUE(dump.Parse(Read("MiniDump.dmp")));
  }
}

// The helper gets the standard streams and the progress pipe only: nothing the
// crashed process had open (a socket, a pipe, a file) stays held while it runs.
TEST_F(CrashTest, TheHelperInheritsNoDescriptorButItsOwn) {
  const std::string listing = m_Dir.File("fds.txt");
  const std::string script = "ls /proc/self/fd > '" + listing + "'";
  const char* const helper[] = {"/bin/sh", "-c", script.c_str()};
  EXPECT_EXIT(
      {
        unsetenv("VK_CRASH_DIALOG_ANSWER");
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(2);
        if (open("/dev/null", O_RDONLY) < 0) _exit(2);
        InstallErrorHandlers(nullptr);
        SetCrashReportHelper(helper, 3);
        ReadNull(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // 0-2, the pipe (3) and the listing's own descriptor.
  const std::string fds = Read("fds.txt");
  std::vector<int> open;
  for (size_t at = 0; at < fds.size();) {
    const size_t end = fds.find('\n', at);
    open.push_back(std::stoi(fds.substr(at, end - at)));
    at = end == std::string::npos ? fds.size() : end + 1;
  }
  ASSERT_GE(open.size(), 4u) << fds;
  EXPECT_EQ(std::vector<int>(open.begin(), open.begin() + 4), (std::vector<int>{0, 1, 2, 3})) << fds;
  EXPECT_LE(open.size(), 5u) << fds;
}

// "status.bin" is replaced whole: a write that cannot finish leaves the state
// before it, and a "Crashed" already there is left untouched.
TEST_F(CrashTest, TheStatusFileIsReplacedWholeAndCrashedStays) {
  ASSERT_TRUE(WriteStatusFile(e_RunStateUnpatched));
  ASSERT_TRUE(std::filesystem::create_directory(m_Dir.File("status.bin.new")));  // the twin cannot be written
  EXPECT_FALSE(WriteStatusFile(e_RunStateBroken));
  EXPECT_EQ(Read("status.bin"), std::string("Unpatched", 10));
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("status.bin"), std::string("Crashed", 8)));
  EXPECT_EXIT(
      {
        const bool kept = KeepCrashedStatusFile();
        _exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Read("status.bin"), std::string("Crashed", 8));
  std::filesystem::remove(m_Dir.File("status.bin.new"));
}

TEST_F(CrashTest, StatusFileStates) {
  struct Case {
    std::string bytes;
    RunState_e state;
  } cases[] = {{std::string("Crashed\0", 8), e_RunStateCrashed},      {std::string("Broken\0", 7), e_RunStateBroken},
               {std::string("Unpatched\0", 10), e_RunStateUnpatched}, {std::string("\0", 1), e_RunStateNone},
               {std::string("crashed\0", 8), e_RunStateNone},         {std::string("Crashed"), e_RunStateCrashed},
               {std::string("CrashedX\0", 9), e_RunStateNone}};
  for (const Case& c : cases) {
    ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("status.bin"), c.bytes));
    EXPECT_EQ(ReadStatusFile(), c.state) << c.bytes;
  }
  for (RunState_e s : {e_RunStateCrashed, e_RunStateBroken, e_RunStateUnpatched, e_RunStateNone}) {
    ASSERT_TRUE(WriteStatusFile(s));
    EXPECT_EQ(ReadStatusFile(), s);
  }
  EXPECT_EQ(Read("status.bin"), std::string("\0", 1));
  DeleteStatusFile();
  EXPECT_EQ(ReadStatusFile(), e_RunStateNone);
  EXPECT_STREQ(GetStatusFileName(), "Status.bin");
}

TEST(ExceptionNames, TableAndFallback) {
  EXPECT_STREQ(GetExceptionName(0xC0000005), "Access Violation");
  EXPECT_STREQ(GetExceptionName(0xC00000FD), "Stack Overflow");
  EXPECT_STREQ(GetExceptionName(0x80000001), "Guard Page");
  EXPECT_STREQ(GetExceptionName(0x12345678, SIGABRT), "Aborted");
  EXPECT_STREQ(GetExceptionName(0x12345678), "Unknown exception");
}

}  // namespace
