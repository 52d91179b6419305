#pragma once
// Starting the real program in a test's folder: its configuration, the
// interface movies, the environment of one start and waits for its output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Kernel/Process.h"
#include "TestSupport/TempDir.h"

namespace programrun {

using vkKernel_n::ProcessId_t;
using vkKernel_n::SpawnOptions_s;

inline std::string LocalConfig(const std::string& extra = "") {
  return "<?xml version=\"1.0\"?>\n<Universe><Client><HttpPatchAddr>127.0.0.1:9</HttpPatchAddr>"
         "<PatchVersion> 1.2 </PatchVersion>" +
         extra + "</Client></Universe>\n";
}

inline bool WriteMovies(const testsupport::TempDir_c& dir) {
  const std::filesystem::path folder = dir.File("GUI/Default/Flash");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const char* movie : {"GUIFramework.swf", "Patcher.swf"})
    if (!error) std::filesystem::copy_file(std::filesystem::path(VK_MOVIE_FOLDER) / movie, folder / movie, error);
  return !error;
}

// Environment of one start, put back afterwards.
class ScopedEnv_c {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    m_Saved.emplace_back(name, old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string()));
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv_c() {
    for (auto it = m_Saved.rbegin(); it != m_Saved.rend(); ++it) {
      if (it->second.first)
        setenv(it->first.c_str(), it->second.second.c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_Saved;
};

using Environment_t = std::vector<std::pair<std::string, std::string>>;

// Starts the program in `dir` (output in a file there, per-user folders inside
// it), headless, with no dialog answer asked for unless `extra` sets one.
inline ProcessId_t Start(const testsupport::TempDir_c& dir, std::vector<std::string> args, bool searchPath = false,
                         const Environment_t& extra = {}) {
  const std::string out = dir.File("output.txt");
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  SpawnOptions_s options;
  const std::string folder = dir.Str();
  options.m_pWorkingFolder = folder.c_str();
  options.m_nOutputFd = fd;
  options.m_bSearchPath = searchPath;
  ScopedEnv_c env;
  env.Set("XDG_DATA_HOME", dir.File("xdg-data"));
  env.Set("XDG_CONFIG_HOME", dir.File("xdg-config"));
  env.Set("XDG_CACHE_HOME", dir.File("xdg-cache"));
  env.Set("VK_WINDOW_BACKEND", "headless");
  unsetenv("OVTRPATCHERCOMMANDLINE");
  unsetenv("VK_CRASH_DIALOG_ANSWER");
  for (const auto& [name, value] : extra) env.Set(name.c_str(), value);
  ProcessId_t pid = -1;
  const int rc = SpawnProcess(args, options, &pid);
  close(fd);
  return rc == 0 ? pid : -1;
}

// Waits until one of the files holds `text` (at most 60 s).
inline bool WaitForText(const std::vector<std::string>& paths, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    for (const std::string& path : paths)
      if (testsupport::ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace programrun
