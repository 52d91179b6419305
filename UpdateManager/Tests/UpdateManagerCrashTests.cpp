// The real program crashed mid-download the ways real crashes happen (the
// preloaded CrashInjector makes them): each run ends within seconds with the
// crash's status, "Crashed" in the run-state file, a symbolised crash log, a
// minidump that opens and no game start; a crash answered "Send" reaches the
// report server that BugReportHost names, and without the key nothing is sent.
// On a desktop every window the crash opens waits for the player; without the
// dialog program the crash ends at once with its raw files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/HttpTestServer.h"
#include "TestSupport/MiniDumpReader.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/XKeyEvents.h"
#include "TestSupport/XvfbServer.h"
#include "UpdateManager/Tests/ProgramRun.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#undef Status  // Xlib's, which hides the test server's Status action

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
                    Then whileReporting, const Environment_t& extra = {},
                    const std::string& program = VK_UPDATE_MANAGER_EXE, const std::function<bool()>& ready = {}) {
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
  const ProcessId_t pid = Start(dir, {program}, false, all);
  if (pid <= 0) return run;
  // `ready`, when given, says the program has reached its downloads.
  run.m_bStarted =
      (ready ? ready() : WaitForText({dir.File("output.txt")}, "PatchInfoClient.txt")) && kill(pid, SIGUSR2) == 0;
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

// The status and files every crash leaves, and no game; `named`: the helper
// named the frames (the raw log has module names and offsets only).
void ExpectCrashStatusAndFiles(const testsupport::TempDir_c& dir, const CrashRun_s& run, int signal, const char* what,
                               bool named) {
  ASSERT_TRUE(run.m_bStarted) << what << ":\n" << run.m_sOutput;
  ASSERT_TRUE(run.m_bEnded) << what << ": still running 60 s after the crash:\n" << run.m_sOutput;
  EXPECT_FALSE(run.m_Exit.m_bSignaled) << what;
  EXPECT_EQ(run.m_Exit.m_nCode, 128 + signal) << what << ":\n" << run.m_sOutput;
  EXPECT_EQ(run.m_sOutput.find("did not end in time"), std::string::npos) << what;
  EXPECT_EQ(testsupport::ReadFile(dir.File("status.bin")), std::string("Crashed", 8)) << what;
  const std::string log = testsupport::ReadFile(dir.File("CrashLog.txt"));
  EXPECT_NE(log.find(named ? "VkInjected" : " + 0x"), std::string::npos) << what << ":\n" << log;
  testsupport::MiniDumpReader_c dump;
  EXPECT_TRUE(dump.Parse(testsupport::ReadFile(dir.File("MiniDump.dmp")))) << what;
  EXPECT_FALSE(std::filesystem::exists(dir.File("ClientProcessID.txt"))) << what;
}

// What every headless crash leaves: the above within the short guard, as the answer comes at once.
void ExpectCrashEnd(const testsupport::TempDir_c& dir, const CrashRun_s& run, int signal, const char* what) {
  ExpectCrashStatusAndFiles(dir, run, signal, what, true);
  EXPECT_LT(run.m_Ended - run.m_Armed, 10s) << what;
}

std::string ReportHostKey(const testsupport::HttpTestServer_c& server) {
  return "<BugReportHost>127.0.0.1:" + std::to_string(server.Port()) + "</BugReportHost>";
}

// The crash report's guard before the first question, for the tests that
// answer after it would have run out (the product's is 10 s).
constexpr const char* k_pzTestPrepareSeconds = "2";
constexpr auto k_AfterTheGuard = 3s;

// The crashed program's report helper (the child of whichever thread crashed), or 0.
ProcessId_t HelperOf(ProcessId_t pid) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string children = testsupport::ReadFile((task.path() / "children").string());
    if (!children.empty()) return std::stoi(children);
  }
  return 0;
}

// The sockets ("socket:[inode]") a process holds.
std::vector<std::string> SocketsOf(ProcessId_t pid) {
  std::vector<std::string> sockets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) == 0) sockets.push_back(target);
  }
  return sockets;
}

// The sockets of the crashed process that its helper holds too (inherited).
std::vector<std::string> SharedSockets(ProcessId_t crashed, ProcessId_t helper) {
  const std::vector<std::string> own = SocketsOf(crashed);
  std::vector<std::string> shared;
  for (const std::string& socket : SocketsOf(helper))
    if (std::find(own.begin(), own.end(), socket) != own.end()) shared.push_back(socket);
  return shared;
}

// A player at the test's X server: sees the windows a crash opens, by their
// titles, and answers them with keys.
class Player_c {
 public:
  explicit Player_c(const std::string& display) : m_pDisplay(XOpenDisplay(display.c_str())) {
    if (m_pDisplay == nullptr) return;
    XSelectInput(m_pDisplay, DefaultRootWindow(m_pDisplay), SubstructureNotifyMask);
    XSync(m_pDisplay, False);
  }
  ~Player_c() {
    if (m_pDisplay != nullptr) XCloseDisplay(m_pDisplay);
  }
  Player_c(const Player_c&) = delete;
  Player_c& operator=(const Player_c&) = delete;
  bool IsConnected() const { return m_pDisplay != nullptr; }

  // The next window mapped whose title is one of `titles` (its title into
  // `title`), or 0 when none came within 30 s.
  Window NextWindow(const std::vector<std::string>& titles, std::string* title) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(m_pDisplay) > 0) {
        XEvent e;
        XNextEvent(m_pDisplay, &e);
        if (e.type != MapNotify) continue;
        char* name = nullptr;
        if (XFetchName(m_pDisplay, e.xmap.window, &name) == 0 || name == nullptr) continue;
        *title = name;
        XFree(name);
        for (const std::string& wanted : titles)
          if (*title == wanted) return e.xmap.window;
      }
      pollfd p{ConnectionNumber(m_pDisplay), POLLIN, 0};
      poll(&p, 1, 200);
    }
    return 0;
  }

  void Press(Window window, KeySym sym) { testsupport::SendKeyEvent(m_pDisplay, window, sym); }

 private:
  Display* m_pDisplay = nullptr;
};

const std::string k_AssertTitle = "Assertion Failed...";
const std::string k_MessageTitle = "Crash";
const std::string k_CrashTitle = "The Update Manager has encountered a problem and needs to close...";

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

// A crash on a desktop with no answer in the environment, as a player has it:
// every window the crash opens (the signal's assertion, the crash's message,
// the crash dialog) waits for the player, who answers the first one only after
// the guard before the first question would have run out. The crash dialog is
// answered, and the process ends with 128 + the signal. The download thread's
// crash comes during a live transfer, whose socket the helper does not hold.
struct DesktopCase_s {
  const char* m_pMode;
  int m_nSignal;
};

class UpdateManagerDesktopCrash : public ::testing::TestWithParam<DesktopCase_s> {};

TEST_P(UpdateManagerDesktopCrash, EveryWindowWaitsForThePlayerAndTheCrashEndsWithItsStatus) {
  const DesktopCase_s c = GetParam();
  testsupport::XvfbServer_c xvfb;
  if (xvfb.GetDisplay().empty()) GTEST_SKIP() << "Xvfb is not available";
  Player_c player(xvfb.GetDisplay());
  ASSERT_TRUE(player.IsConnected());
  testsupport::HttpTestServer_c patches("patches");
  patches.ScriptAlways("/live/PatchInfoClient.txt", testsupport::HttpAction_s::Hold(60000ms));
  const std::string config = "<ControlHttpPatchAddr>http://127.0.0.1:" + std::to_string(patches.Port()) +
                             "</ControlHttpPatchAddr><HttpPatchFolder>live</HttpPatchFolder>";
  testsupport::TempDir_c dir;
  std::vector<std::string> seen;
  std::vector<std::string> inherited;
  size_t crashedSockets = 0;
  bool helperFound = false;
  const CrashRun_s run = RunCrash(
      dir, config, c.m_pMode, "",
      [&](ProcessId_t pid) {
        for (;;) {
          std::string title;
          const Window window = player.NextWindow({k_AssertTitle, k_MessageTitle, k_CrashTitle}, &title);
          if (window == 0) return;
          if (seen.empty()) std::this_thread::sleep_for(k_AfterTheGuard);  // the player is slow to answer
          seen.push_back(title);
          if (title == k_CrashTitle) {
            const ProcessId_t helper = HelperOf(pid);
            helperFound = helper > 0;
            crashedSockets = SocketsOf(pid).size();
            if (helperFound) inherited = SharedSockets(pid, helper);
          }
          // Escape: the assertion's default answer, OK, and "Do Not Send" with both boxes empty.
          player.Press(window, XK_Escape);
          if (title == k_CrashTitle) return;
        }
      },
      {{"DISPLAY", xvfb.GetDisplay()},
       {"VK_WINDOW_BACKEND", "x11"},
       {"VK_ASSERT_ANSWER", ""},
       {"VK_TEST_PREPARE_SECONDS", k_pzTestPrepareSeconds}},
      VK_UPDATE_MANAGER_EXE, [&] { return patches.Log().WaitForCount(1, 60000ms); });
  patches.ReleaseHeld();
  ExpectCrashStatusAndFiles(dir, run, c.m_nSignal, c.m_pMode, true);
  std::string order;
  for (const std::string& title : seen) order += (order.empty() ? "" : ", ") + title;
  const bool asserts = c.m_nSignal != SIGSEGV;
  const std::vector<std::string> expected = asserts
                                                ? std::vector<std::string>{k_AssertTitle, k_MessageTitle, k_CrashTitle}
                                                : std::vector<std::string>{k_MessageTitle, k_CrashTitle};
  EXPECT_EQ(seen, expected) << order << "\n" << run.m_sOutput;
  EXPECT_NE(run.m_sOutput.find("Answer: Do Not Send"), std::string::npos) << run.m_sOutput;
  EXPECT_TRUE(helperFound);
  EXPECT_GT(crashedSockets, 0u) << "the live transfer's connection";
  EXPECT_TRUE(inherited.empty()) << inherited.front();
  EXPECT_LT(run.m_Ended - run.m_Armed, 30s) << "ends once the crash dialog is answered";
}

INSTANTIATE_TEST_SUITE_P(EachSignal, UpdateManagerDesktopCrash,
                         ::testing::Values(DesktopCase_s{"double-free", SIGABRT}, DesktopCase_s{"abort", SIGABRT},
                                           DesktopCase_s{"fpe", SIGFPE}, DesktopCase_s{"ill", SIGILL},
                                           DesktopCase_s{"thread-segv", SIGSEGV}),
                         [](const ::testing::TestParamInfo<DesktopCase_s>& info) {
                           std::string name = info.param.m_pMode;
                           std::erase(name, '-');
                           return name;
                         });

// Headless, with a report server slower than the guard before the first
// question: the signal's assertion report and the crash report both arrive.
TEST(UpdateManagerCrash, ASlowReportServerGetsTheAssertionAndTheCrashReport) {
  testsupport::HttpTestServer_c server("reports");
  server.SetContent("/bugs/bugsubmit.php", "ok");
  server.ScriptAlways("/bugs/bugsubmit.php", testsupport::HttpAction_s::Delay(k_AfterTheGuard));
  testsupport::TempDir_c dir;
  const CrashRun_s run = RunCrash(dir, ReportHostKey(server), "double-free", "send", [](ProcessId_t) {},
                                  {{"VK_TEST_PREPARE_SECONDS", k_pzTestPrepareSeconds}});
  ExpectCrashStatusAndFiles(dir, run, SIGABRT, "slow server", true);
  ASSERT_EQ(server.Log().CountFor("/bugs/bugsubmit.php"), 2u) << run.m_sOutput;
  EXPECT_NE(server.Log().Requests()[0].body.find("<Assert.log>"), std::string::npos);
  EXPECT_NE(server.Log().Requests()[1].body.find("<Type>PatcherCrash</Type>"), std::string::npos);
  EXPECT_EQ(run.m_sOutput.find("Failed sending bug report"), std::string::npos) << run.m_sOutput;
}

// The dialog program removed from the installation folder (an antivirus, a
// partial update), or there but not executable, while threads log at full
// rate: the crash ends at once with its status and raw files, and its log
// says that no report could be shown.
TEST(UpdateManagerCrash, WithoutTheDialogProgramTheCrashEndsWithItsRawFiles) {
  const struct {
    const char* m_pMode;
    int m_nSignal;
    bool m_bPresent;  // there, not executable
  } cases[] = {{"logging", SIGSEGV, false}, {"double-free", SIGABRT, true}};
  for (const auto& c : cases) {
    testsupport::TempDir_c dir;
    // The program alone in a folder of its own (its helper is looked for beside it).
    const std::string program = dir.File("bin/UpdateManager");
    std::error_code error;
    std::filesystem::create_directories(dir.File("bin"), error);
    std::filesystem::create_hard_link(VK_UPDATE_MANAGER_EXE, program, error);
    if (error) std::filesystem::copy_file(VK_UPDATE_MANAGER_EXE, program, error);
    ASSERT_FALSE(error) << error.message();
    if (c.m_bPresent) {
      ASSERT_TRUE(testsupport::WriteFile(dir.File("bin/UpdateManagerDialog"), "#!/bin/sh\n"));
    }
    const CrashRun_s run = RunCrash(
        dir, "", c.m_pMode, "", [](ProcessId_t) {}, {}, program);
    ExpectCrashStatusAndFiles(dir, run, c.m_nSignal, c.m_pMode, false);
    EXPECT_LT(run.m_Ended - run.m_Armed, 10s) << c.m_pMode;
    EXPECT_NE(testsupport::ReadFile(dir.File("CrashLog.txt")).find("No crash report could be shown"), std::string::npos)
        << c.m_pMode;
    EXPECT_NE(testsupport::ReadFile(dir.File("RawCallstack.txt")).size(), 0u) << c.m_pMode;
  }
}

// The helper reads the debug settings where the program does (Data/ here): its
// lines go to the log file they name.
TEST(UpdateManagerCrash, TheHelperLogsWhereTheDebugSettingsInDataSay) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Data/dbDebug.patcher"), "LogFile=Debug.log\n"));
  const CrashRun_s run = RunCrash(dir, "", "thread-segv", "donotsend");
  ExpectCrashEnd(dir, run, SIGSEGV, "settings in Data");
  const std::string log = testsupport::ReadFile(dir.File("Debug.log"));
  EXPECT_NE(log.find("Access Violation - the program has crashed."), std::string::npos) << log;
}

// On a desktop a report the server refuses is told in a window, not only on stderr.
TEST(UpdateManagerCrash, OnADesktopARefusedReportIsToldInAWindow) {
  testsupport::XvfbServer_c xvfb;
  if (xvfb.GetDisplay().empty()) GTEST_SKIP() << "Xvfb is not available";
  Player_c player(xvfb.GetDisplay());
  ASSERT_TRUE(player.IsConnected());
  testsupport::HttpTestServer_c server("reports");
  server.ScriptAlways("/bugs/bugsubmit.php", testsupport::HttpAction_s::Status(500));
  testsupport::TempDir_c dir;
  const std::string k_FailedTitle = "Bug Report";
  std::vector<std::string> seen;
  const CrashRun_s run =
      RunCrash(dir, ReportHostKey(server), "thread-segv", "",
               [&](ProcessId_t) {
                 for (;;) {
                   std::string title;
                   const Window window = player.NextWindow({k_MessageTitle, k_CrashTitle, k_FailedTitle}, &title);
                   if (window == 0) return;
                   seen.push_back(title);
                   if (title == k_CrashTitle) {
                     player.Press(window, XK_Tab);  // to the e-mail box, where Enter sends
                     player.Press(window, XK_Return);
                     continue;
                   }
                   player.Press(window, XK_Escape);
                   if (title == k_FailedTitle) return;
                 }
               },
               {{"DISPLAY", xvfb.GetDisplay()}, {"VK_WINDOW_BACKEND", "x11"}});
  ExpectCrashStatusAndFiles(dir, run, SIGSEGV, "refused report", true);
  EXPECT_EQ(seen, (std::vector<std::string>{k_MessageTitle, k_CrashTitle, k_FailedTitle})) << run.m_sOutput;
  EXPECT_NE(run.m_sOutput.find("Failed sending bug report: Invalid reply from server."), std::string::npos)
      << run.m_sOutput;
}
