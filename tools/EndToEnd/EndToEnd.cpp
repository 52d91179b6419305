/*
 * Runs a whole patch against local servers: Generate turns a scenario into content on disk, serves
 * it from both servers and lays out a new installation, and Start spawns the program there with an
 * environment of its own. The Child_c it returns polls the process and its log file, and keeps the
 * exit status once the process has ended. Generate has to succeed before Start, as it makes the
 * installation and log folders. Afterwards the outcome is read from the shared request log, the
 * child's log and the game record.
 */
#include "tools/EndToEnd/EndToEnd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "TestSupport/TempDir.h"
#include "tools/ContentGen/ContentGen.h"

extern char** environ;

namespace endtoend {
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> k_DefaultKnobs = {
    {"HTTPMaxRetries", "2"},
    {"HTTPRetryDelayUnitMs", "0"},
    {"HTTPStallTimeoutMs", "5000"},
    {"InstanceLockRetryMs", "100"},
    {"ProcessIdPollMs", "100"},
    {"ProcessIdGraceMs", "5000"},
    {"RDBPreallocateDataFiles", "false"},
};

namespace {

// Variables the child takes over from the test's environment (sanitizer settings, the path).
const char* const k_PassedOn[] = {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LANG"};

// Below this a run cannot store its downloads: a failure then says the disk is full.
constexpr uintmax_t k_nLowDiskBytes = 64u << 20;

// A line for a failure message when the disk under `path` is (nearly) full, else empty.
std::string DiskFullNote(const std::string& path) {
  std::error_code error;
  const fs::space_info space = fs::space(path, error);
  // A path whose free space cannot be queried gives no note, so the note never hides the failure
  // it is added to. The shift by 10 turns bytes into KiB: 1048576 bytes free are shown as 1024
  // KiB.
  if (error || space.available >= k_nLowDiskBytes) return {};
  return "\n[the disk is full: " + std::to_string(space.available >> 10) + " KiB free under " + path + "]\n";
}

}  // namespace

// ---- Child_c ----

Child_c::~Child_c() {
  if (!m_bEnded) Kill();
}

std::string Child_c::Log() const { return testsupport::ReadFile(m_sLogPath) + DiskFullNote(m_sLogPath); }

// The log is searched before the end is tested, so when the child ends during a round the loop
// reads the log once more and still finds text written just before the end.
bool Child_c::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (m_bEnded || std::chrono::steady_clock::now() >= deadline) return false;
    // Looks for the end too, so a child that ended without the text is noticed at once.
    vkKernel_n::ProcessExit_s exit;
    // Read before the wait, because the /proc entry is gone once the child has been reaped.
    SamplePeak();
    if (vkKernel_n::WaitForProcess(m_nPid, 10, &exit) == 0) {
      m_bEnded = true;
      m_Exit = exit;
    }
  }
}

void Child_c::SamplePeak() {
  // If the entry cannot be opened no line is read and the earlier peak stays. The number starts
  // after the six characters of "VmHWM:"; strtoull skips the blanks before it and stops at the
  // unit.
  std::ifstream status("/proc/" + std::to_string(m_nPid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      m_nPeakKiB = std::max<uint64_t>(m_nPeakKiB, std::strtoull(line.c_str() + 6, nullptr, 10));
}

// Polls at least once even with a zero timeout, and may overrun the deadline by about one 20 ms
// poll. The exit status is stored only when the process has ended.
bool Child_c::Wait(std::chrono::milliseconds timeout) {
  if (m_bEnded) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  vkKernel_n::ProcessExit_s exit;
  for (;;) {
    SamplePeak();
    if (vkKernel_n::WaitForProcess(m_nPid, 20, &exit) == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  m_bEnded = true;
  m_Exit = exit;
  return true;
}

bool Child_c::Close(std::chrono::milliseconds timeout) {
  // From here on the pid must not be signalled: once reaped, the system may give the number to
  // another process. Kill has the same guard.
  if (m_bEnded) return true;
  kill(m_nPid, SIGTERM);
  if (Wait(timeout)) return true;
  Kill();
  // False means the child had to be killed, not that it still runs.
  return false;
}

void Child_c::Kill() {
  if (m_bEnded) return;
  kill(m_nPid, SIGKILL);
  // SIGKILL cannot be caught, but the process still has to be reaped; this wait does that and sets
  // m_bEnded and m_Exit.
  Wait(std::chrono::milliseconds(30000));
}

// ---- Harness_c ----

Harness_c::Harness_c()
    : m_pLog(std::make_shared<testsupport::HttpRequestLog_c>()),
      m_pPrimary(std::make_unique<testsupport::HttpTestServer_c>("primary", m_pLog)),
      m_pFallback(std::make_unique<testsupport::HttpTestServer_c>("fallback", m_pLog)) {}

Harness_c::~Harness_c() {
  // Both servers stop while the folder they serve and the log they share still exist, as members
  // are destroyed only after this body.
  m_pPrimary->Stop();
  m_pFallback->Stop();
}

bool Harness_c::Generate(const std::string& scenario, std::string& o_sError,
                         const std::map<std::string, std::string>& knobs) {
  // Later assignments win: first the defaults, then the fallback address, then the caller's knobs,
  // which can therefore replace either. Each entry becomes a line such as `knob HTTPMaxRetries 2`
  // ahead of the scenario text.
  std::map<std::string, std::string> all(k_DefaultKnobs.begin(), k_DefaultKnobs.end());
  all["FallbackHttpPatchAddr"] = m_pFallback->Url("/");
  for (const auto& [key, value] : knobs) all[key] = value;
  std::string text;
  for (const auto& [key, value] : all) text += "knob " + key + " " + value + "\n";
  text += scenario;
  contentgen::Scenario_s parsed;
  contentgen::Content_s content;
  const std::string out = m_Dir.File("content");
  // The steps depend on each other and stop at the first failure, whose message stays in o_sError;
  // the servers are then not pointed at the new tree.
  if (!contentgen::ParseScenario(text, {{"GAME", VK_GAME_STANDIN_EXE}}, m_Dir.Str(), parsed, o_sError) ||
      !contentgen::BuildContent(parsed, m_pPrimary->Url("/"), content, o_sError) ||
      !contentgen::WriteContent(content, out, o_sError) || !m_Expected.Parse(content.m_Expected, o_sError)) {
    o_sError += DiskFullNote(m_Dir.Str());
    return false;
  }
  m_pPrimary->ServeFolder(ServerTree());
  m_pFallback->ServeFolder(ServerTree());
  if (!ResetInstall()) {
    o_sError = "cannot make the installation folder" + DiskFullNote(m_Dir.Str());
    return false;
  }
  return true;
}

bool Harness_c::ResetInstall() {
  std::error_code error;
  const fs::path install = Install();
  fs::remove_all(install, error);
  fs::remove_all(m_Dir.File("user"), error);
  // Without the old record, GameStarts counts from zero again. m_nRuns is not reset, so logs of
  // earlier runs keep their names.
  fs::remove(GameRecordPath(), error);
  fs::create_directories(install, error);
  fs::copy(m_Dir.File("content/client"), install, fs::copy_options::recursive, error);
  if (error) return false;
  // The movies' folder is the banner images' folder (see UpdateManager/Movies).
  const fs::path movies = install / k_pzMovieFolder;
  // A filesystem call that succeeds clears the error code, so each later step runs only while it
  // is clear; otherwise a good copy would wipe out an earlier failure.
  fs::create_directories(movies, error);
  for (const char* movie : {"GUIFramework.swf", "Patcher.swf"})
    if (!error) fs::copy_file(fs::path(VK_MOVIE_FOLDER) / movie, movies / movie, error);
  for (const char* folder : {"user/home", "user/config", "user/data", "user/cache", "logs"})
    if (!error) fs::create_directories(m_Dir.File(folder), error);
  return !error;
}

std::unique_ptr<Child_c> Harness_c::Start(const RunOptions_s& options) {
  const std::string logPath = m_Dir.File("logs/run-" + std::to_string(++m_nRuns) + ".txt");
  // Close-on-exec applies to this descriptor only; the duplicates made as 1 and 2 below do not
  // inherit the flag and stay open in the child.
  const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;

  // Built from nothing rather than from the whole parent environment, so the user's own folders
  // stay out of the run. The options' variables come last and can replace any set here.
  std::map<std::string, std::string> env;
  for (const char* name : k_PassedOn)
    if (const char* value = getenv(name)) env[name] = value;
  env["HOME"] = m_Dir.File("user/home");
  env["XDG_CONFIG_HOME"] = m_Dir.File("user/config");
  env["XDG_DATA_HOME"] = m_Dir.File("user/data");
  env["XDG_CACHE_HOME"] = m_Dir.File("user/cache");
  env["VK_WINDOW_BACKEND"] = "headless";
  env["VK_GAME_STANDIN_RECORD"] = GameRecordPath();
  for (const auto& [name, value] : options.m_Env) env[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after envText is complete, since a later push_back could move the
  // strings. The same holds for args below, and both lists must live until the spawn returns.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {VK_UPDATE_MANAGER_EXE};
  args.insert(args.end(), options.m_Args.begin(), options.m_Args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  const std::string folder = Install();
  // Changes the folder in the child alone; the parent's working folder is shared by all its
  // threads and stays as it is.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so rc is what tells failure.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  if (rc != 0) return nullptr;
  return std::make_unique<Child_c>(pid, logPath);
}

bool Harness_c::RunToEnd(std::string& o_sLog, std::chrono::milliseconds timeout, const RunOptions_s& options) {
  return RunToExit(0, o_sLog, timeout, options);
}

bool Harness_c::RunToExit(int code, std::string& o_sLog, std::chrono::milliseconds timeout,
                          const RunOptions_s& options) {
  std::unique_ptr<Child_c> child = Start(options);
  if (!child) {
    o_sLog = "the update manager could not be started";
    return false;
  }
  const bool ended = child->Wait(timeout);
  // Killing comes before reading the log, so the text is complete, and the exit status below is
  // that of a finished process.
  if (!ended) child->Kill();
  o_sLog = child->Log();
  const bool expected = ended && !child->Exit().m_bSignaled && child->Exit().m_nCode == code;
  if (!ended)
    o_sLog += "\n[killed: still running after " + std::to_string(timeout.count()) + " ms]\n";
  else if (!expected)
    o_sLog += "\n[ended with " + std::string(child->Exit().m_bSignaled ? "signal " : "exit code ") +
              std::to_string(child->Exit().m_nCode) + ", not exit code " + std::to_string(code) + "]\n";
  return expected;
}

// Setting it on both keeps a client that falls back to the second server from getting the old
// bytes.
void Harness_c::SetContent(const std::string& path, const std::string& bytes) {
  m_pPrimary->SetContent(path, bytes);
  m_pFallback->SetContent(path, bytes);
}

std::vector<std::string> Harness_c::RequestPaths() const {
  std::vector<std::string> paths;
  for (const testsupport::HttpRequest_s& r : m_pLog->Requests()) paths.push_back(r.path);
  return paths;
}

// Counts bytes sent by either server, so a path fetched twice counts twice. An empty prefix
// matches every request.
uint64_t Harness_c::BodyBytes(const std::string& prefix) const {
  uint64_t bytes = 0;
  for (const testsupport::HttpRequest_s& r : m_pLog->Requests())
    if (r.path.rfind(prefix, 0) == 0) bytes += r.bodyBytesSent;
  return bytes;
}

std::vector<std::string> Harness_c::GameArguments() const {
  std::istringstream in(testsupport::ReadFile(GameRecordPath()));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    // Each start opens with a "run" line, so clearing here leaves the arguments of the last start
    // only.
    if (line == "run") args.clear();
    if (line.rfind("arg ", 0) != 0) continue;
    // The search starts behind "arg ", at index 4, and finds the blank after the number. For `arg
    // 12 two words` that is index 6, and the value is `two words`, blanks kept. A line without
    // that blank counts as an empty argument.
    const size_t space = line.find(' ', 4);
    args.push_back(space == std::string::npos ? std::string() : line.substr(space + 1));
  }
  return args;
}

int Harness_c::GameStarts() const {
  std::istringstream in(testsupport::ReadFile(GameRecordPath()));
  int starts = 0;
  for (std::string line; std::getline(in, line);) starts += line == "run";
  return starts;
}

}  // namespace endtoend
