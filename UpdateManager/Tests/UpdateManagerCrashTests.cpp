// The real program crashed mid-download the ways real crashes happen (the
// preloaded CrashInjector makes them): each run ends within seconds with the
// crash's status, "Crashed" in the run-state file, a symbolised crash log, a
// minidump that opens and no game start; a crash answered "Send" reaches the
// report server that BugReportHost names, and without the key nothing is sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "TestSupport/HttpTestServer.h"
#include "TestSupport/MiniDumpReader.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/XvfbServer.h"
#include "UpdateManager/Tests/ProgramRun.h"

using namespace programrun;
using namespace std::chrono_literals;

namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool k_bAddressSanitizer = true;
#else
constexpr bool k_bAddressSanitizer = false;
#endif

struct CrashRun_s {
  bool m_bStarted = false;  // the program reached its downloads and was armed
  bool m_bEnded = false;    // ended within the bound
  vkKernel_n::ProcessExit_s m_Exit;
  std::chrono::steady_clock::time_point m_Armed;
  std::chrono::steady_clock::time_point m_Ended;
  std::string m_sOutput;
};

// Starts the program with the injector's `mode` and the crash dialog's
// `answer`, arms the crash once the patch thread fetches, and waits (at most
// 60 s) for the end; `whileReporting` runs after arming, before the wait.
template <typename Then>
CrashRun_s RunCrash(const testsupport::TempDir_c& dir, const std::string& config, const char* mode, const char* answer,
                    Then whileReporting, const Environment_t& extra = {}) {
  CrashRun_s run;
  if (!testsupport::WriteFile(dir.File("LocalConfig.xml"), LocalConfig(config)) || !WriteMovies(dir)) return run;
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0:abort_on_error=1";
  const Environment_t env = {{"LD_PRELOAD", VK_CRASH_INJECTOR},
                             {"VK_TEST_CRASH", mode},
                             {"VK_CRASH_DIALOG_ANSWER", answer},
                             {"ASAN_OPTIONS", asan}};
  Environment_t all = env;
  all.insert(all.end(), extra.begin(), extra.end());
  const ProcessId_t pid = Start(dir, {VK_UPDATE_MANAGER_EXE}, false, all);
  if (pid <= 0) return run;
  run.m_bStarted = WaitForText({dir.File("output.txt")}, "PatchInfoClient.txt") && kill(pid, SIGUSR2) == 0;
  run.m_Armed = std::chrono::steady_clock::now();
  if (run.m_bStarted) whileReporting(pid);
  run.m_bEnded = vkKernel_n::WaitForProcess(pid, 60000, &run.m_Exit) == 0;
  run.m_Ended = std::chrono::steady_clock::now();
  if (!run.m_bEnded) {
    kill(pid, SIGKILL);
    vkKernel_n::WaitForProcess(pid, 10000, &run.m_Exit);
  }
  run.m_sOutput = testsupport::ReadFile(dir.File("output.txt"));
  return run;
}

CrashRun_s RunCrash(const testsupport::TempDir_c& dir, const std::string& config, const char* mode,
                    const char* answer) {
  return RunCrash(dir, config, mode, answer, [](ProcessId_t) {});
}

// What every crash leaves: the status, the run state, the files, no game.
void ExpectCrashEnd(const testsupport::TempDir_c& dir, const CrashRun_s& run, int signal, const char* what) {
  ASSERT_TRUE(run.m_bStarted) << what << ":\n" << run.m_sOutput;
  ASSERT_TRUE(run.m_bEnded) << what << ": still running 60 s after the crash:\n" << run.m_sOutput;
  EXPECT_FALSE(run.m_Exit.m_bSignaled) << what;
  EXPECT_EQ(run.m_Exit.m_nCode, 128 + signal) << what << ":\n" << run.m_sOutput;
  EXPECT_EQ(run.m_sOutput.find("did not end in time"), std::string::npos) << what;
  // Headless, the answer comes at once: the whole report is bounded by the short guard.
  EXPECT_LT(run.m_Ended - run.m_Armed, 10s) << what;
  EXPECT_EQ(testsupport::ReadFile(dir.File("status.bin")), std::string("Crashed", 8)) << what;
  // Named by the helper from the crashed process's files: the raw log has no names.
  const std::string log = testsupport::ReadFile(dir.File("CrashLog.txt"));
  EXPECT_NE(log.find("VkInjected"), std::string::npos) << what << ":\n" << log;
  testsupport::MiniDumpReader_c dump;
  EXPECT_TRUE(dump.Parse(testsupport::ReadFile(dir.File("MiniDump.dmp")))) << what;
  EXPECT_FALSE(std::filesystem::exists(dir.File("ClientProcessID.txt"))) << what;
}

}  // namespace

TEST(UpdateManagerCrash, EachCrashEndsInTimeWithItsStatusAndFiles) {
  const struct {
    const char* m_pMode;
    int m_nSignal;
    bool m_bNeedsOwnAllocator;
  } cases[] = {
      {"double-free", SIGABRT, false},
      {"malloc-segv", SIGSEGV, true},
      {"thread-segv", SIGSEGV, false},
      {"logging", SIGSEGV, false},
  };
  for (const auto& c : cases) {
    if (c.m_bNeedsOwnAllocator && k_bAddressSanitizer) continue;  // the sanitizer owns the allocator
    testsupport::TempDir_c dir;
    const CrashRun_s run = RunCrash(dir, "", c.m_pMode, "donotsend");
    ExpectCrashEnd(dir, run, c.m_nSignal, c.m_pMode);
  }
}

TEST(UpdateManagerCrash, ACrashAnsweredSendReachesTheReportServerTheKeyNames) {
  testsupport::HttpTestServer_c server("reports");
  server.SetContent("/bugs/bugsubmit.php", "ok");
  testsupport::TempDir_c dir;
  const std::string key = "<BugReportHost>127.0.0.1:" + std::to_string(server.Port()) + "</BugReportHost>";
  const CrashRun_s run = RunCrash(dir, key, "thread-segv", "send");
  ExpectCrashEnd(dir, run, SIGSEGV, "send");
  ASSERT_EQ(server.Log().CountFor("/bugs/bugsubmit.php"), 1u) << run.m_sOutput;
  const testsupport::HttpRequest_s request = server.Log().Requests()[0];
  EXPECT_EQ(request.method, "POST");
  for (const char* part :
       {"<Type>PatcherCrash</Type>", "<IsPatcher>True</IsPatcher>", "<LargestAvailableMemoryBlock>", "<CrashLog.txt>",
        "<RawCallstack.txt>", "<MiniDump.dmp mimeType=\"application/octetstream\">", "<LocalConfig.xml>"})
    EXPECT_NE(request.body.find(part), std::string::npos) << part;
  const size_t id = request.body.find("<UniqueID>");
  ASSERT_NE(id, std::string::npos);
  EXPECT_GE(request.body.find("</UniqueID>") - id - 10, 8u);
  EXPECT_EQ(run.m_sOutput.find("Failed sending bug report"), std::string::npos) << run.m_sOutput;
}

TEST(UpdateManagerCrash, WithoutTheKeyASentCrashTriesNothingAndShowsNoBox) {
  testsupport::TempDir_c dir;
  const CrashRun_s run = RunCrash(dir, "", "thread-segv", "send");
  ExpectCrashEnd(dir, run, SIGSEGV, "no key");
  EXPECT_NE(run.m_sOutput.find("No bug report server is set"), std::string::npos) << run.m_sOutput;
  EXPECT_EQ(run.m_sOutput.find("Failed sending bug report"), std::string::npos) << run.m_sOutput;
  EXPECT_EQ(run.m_sOutput.find("Error looking up host"), std::string::npos) << run.m_sOutput;
}

// The interface window on a display whose lock another thread keeps: the
// crashed process draws nothing, the report goes on without it.
TEST(UpdateManagerCrash, ACrashWhileTheDisplayLockIsHeldEndsInTime) {
  testsupport::XvfbServer_c xvfb;
  if (xvfb.GetDisplay().empty()) GTEST_SKIP() << "Xvfb is not available";
  testsupport::TempDir_c dir;
  const CrashRun_s run = RunCrash(dir, "", "x-lock", "donotsend", [](ProcessId_t) {},
                                  {{"DISPLAY", xvfb.GetDisplay()}, {"VK_WINDOW_BACKEND", "x11"}});
  ExpectCrashEnd(dir, run, SIGSEGV, "x-lock");
}

// A report held by its server: SIGTERM ends the process at once, with the crash's status.
TEST(UpdateManagerCrash, SigtermDuringTheReportEndsWithTheCrashStatus) {
  testsupport::HttpTestServer_c server("reports");
  server.ScriptAlways("/bugs/bugsubmit.php", testsupport::HttpAction_s::Hold(30000ms));
  testsupport::TempDir_c dir;
  const std::string key = "<BugReportHost>127.0.0.1:" + std::to_string(server.Port()) + "</BugReportHost>";
  bool reporting = false;
  std::chrono::steady_clock::time_point asked;
  const CrashRun_s run = RunCrash(dir, key, "thread-segv", "send", [&](ProcessId_t pid) {
    reporting = server.Log().WaitForCount(1, 30000ms);
    asked = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
  });
  server.ReleaseHeld();
  ASSERT_TRUE(reporting) << run.m_sOutput;
  ExpectCrashEnd(dir, run, SIGSEGV, "SIGTERM");
  // Not after the held reply: the bound is far below the hold.
  EXPECT_LT(run.m_Ended - asked, 10s);
}
