#pragma once
// A whole patch run for tests: generated content served by two test servers (the
// primary and the fallback content server, sharing one request log), and the
// update manager run headless as a child process in a fresh installation folder.
//
// Layout of one harness's folder:
//   content/   the generator's output (server/, client/, expected.txt)
//   install/   the installation folder the program runs in
//   user/      HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME of the child
//   logs/      the child's standard output and error, one file per run
//   game.record  the game stand-in's record of every start
//
// Every wait is bounded; a child still running at its deadline is killed.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Kernel/Process.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/TempDir.h"
#include "tools/EndToEnd/InstallCheck.h"

namespace endtoend {

using namespace std::chrono_literals;

// Where an installation keeps the interface movies (and the banner images, in "Banners/").
constexpr const char* k_pzMovieFolder = "Data/GUI/Default/Flash";

// The knobs every harness run sets in "LocalConfig.xml.local" (small retries and waits).
extern const std::vector<std::pair<std::string, std::string>> k_DefaultKnobs;

// One started update manager.
class Child_c {
 public:
  Child_c(vkKernel_n::ProcessId_t pid, std::string logPath) : m_nPid(pid), m_sLogPath(std::move(logPath)) {}
  ~Child_c();  // kills a child that still runs
  Child_c(const Child_c&) = delete;
  Child_c& operator=(const Child_c&) = delete;

  vkKernel_n::ProcessId_t Pid() const { return m_nPid; }
  std::string Log() const;
  // Waits until the log holds `text`; false at the deadline or when the child ended without it.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the end; false (the child still runs) at the deadline.
  bool Wait(std::chrono::milliseconds timeout);
  // SIGTERM (the program's close request), then the wait; killed when it does not end in time.
  bool Close(std::chrono::milliseconds timeout);
  void Kill();
  bool Ended() const { return m_bEnded; }
  const vkKernel_n::ProcessExit_s& Exit() const { return m_Exit; }
  // Ended by itself with exit code 0.
  bool ExitedCleanly() const { return m_bEnded && !m_Exit.m_bSignaled && m_Exit.m_nCode == 0; }
  // The child's peak resident memory (its own VmHWM), as last read during the waits;
  // the waits read it every 20 ms. (The kernel's count for a reaped child starts from
  // the parent's, which spawned it.)
  uint64_t PeakMemoryKiB() const { return m_nPeakKiB; }

 private:
  vkKernel_n::ProcessId_t m_nPid;
  std::string m_sLogPath;
  bool m_bEnded = false;
  vkKernel_n::ProcessExit_s m_Exit;
  uint64_t m_nPeakKiB = 0;
  void SamplePeak();
};

struct RunOptions_s {
  // Login mode by default: the program ends by itself once it started the game.
  std::vector<std::string> m_Args = {"-username", "demo", "-password", "demo"};
  std::vector<std::pair<std::string, std::string>> m_Env;  // added to the child's environment
};

class Harness_c {
 public:
  Harness_c();
  ~Harness_c();

  // Generates the content of `scenario` (a scenario text; "${GAME}" is the game
  // stand-in; the harness's knobs, with `knobs` over them, come first),
  // serves it on both servers and makes a fresh installation folder.
  bool Generate(const std::string& scenario, std::string& o_sError,
                const std::map<std::string, std::string>& knobs = {});
  // A fresh installation folder (the client skeleton and the interface movies); the
  // per-user folders are emptied too.
  bool ResetInstall();

  testsupport::HttpTestServer_c& Primary() { return *m_pPrimary; }
  testsupport::HttpTestServer_c& Fallback() { return *m_pFallback; }
  testsupport::HttpRequestLog_c& Requests() { return *m_pLog; }
  const Expected_s& Expected() const { return m_Expected; }
  std::string Root() const { return m_Dir.Str(); }
  std::string Install() const { return m_Dir.File("install"); }
  std::string InstallFile(const std::string& name) const { return m_Dir.File("install/" + name); }
  std::string ServerTree() const { return m_Dir.File("content/server"); }
  std::string GameRecordPath() const { return m_Dir.File("game.record"); }

  // Starts the update manager in the installation folder; null when it cannot be started.
  std::unique_ptr<Child_c> Start(const RunOptions_s& options = RunOptions_s());
  // A login-mode run that must end by itself within `timeout`; false (the child
  // killed) when it does not. `o_sLog` gets its output.
  bool RunToEnd(std::string& o_sLog, std::chrono::milliseconds timeout = 180s,
                const RunOptions_s& options = RunOptions_s());
  // A run that must end by itself within `timeout` with exit status `code` (headless,
  // a fatal error ends the program with its own status); false when it does not.
  bool RunToExit(int code, std::string& o_sLog, std::chrono::milliseconds timeout = 180s,
                 const RunOptions_s& options = RunOptions_s());

  // Serves `bytes` at `path` of the server tree on both servers.
  void SetContent(const std::string& path, const std::string& bytes);
  // Paths of the requests logged so far, in arrival order.
  std::vector<std::string> RequestPaths() const;
  // Body bytes sent for paths starting with `prefix`.
  uint64_t BodyBytes(const std::string& prefix) const;

  // The game stand-in's record: the arguments of its last start ("arg N V" lines).
  std::vector<std::string> GameArguments() const;
  int GameStarts() const;

 private:
  testsupport::TempDir_c m_Dir;
  std::shared_ptr<testsupport::HttpRequestLog_c> m_pLog;
  std::unique_ptr<testsupport::HttpTestServer_c> m_pPrimary;
  std::unique_ptr<testsupport::HttpTestServer_c> m_pFallback;
  Expected_s m_Expected;
  int m_nRuns = 0;
};

}  // namespace endtoend
