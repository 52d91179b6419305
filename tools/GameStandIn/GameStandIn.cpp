// A stand-in for the game program. It appends a record of how it was started
// (working folder, every argument, the environment, its open descriptors and
// whether "Lock2.txt" exists in its working folder) to the file named by
// VK_GAME_STANDIN_RECORD, else "GameStandIn.record" in its working folder.
// Given "-processidpath <path>" it writes its process id there as decimal text.
//
// Environment switches (for tests):
//   VK_GAME_STANDIN_PIDTEXT   written to the process-id file instead of the id
//   VK_GAME_STANDIN_NO_PIDFILE  when set, no process-id file is written
//   VK_GAME_STANDIN_LIFE_MS   milliseconds to stay alive after that
//   VK_GAME_STANDIN_DONE      a file written just before the end
//   VK_GAME_STANDIN_EXIT      the exit code (default 0)

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace {

const char* Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void Record(int argc, char** argv, char** envp) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  const char* recordPath = Env("VK_GAME_STANDIN_RECORD");
  std::ofstream out(recordPath != nullptr ? std::filesystem::path(recordPath) : cwd / "GameStandIn.record",
                    std::ios::app);
  out << "run\n";
  out << "cwd " << cwd.string() << "\n";
  for (int i = 0; i < argc; ++i) out << "arg " << i << " " << argv[i] << "\n";
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) out << "env " << *e << "\n";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
    out << "fd " << entry.path().filename().string() << " " << target.string() << "\n";
  }
  out << "lock2 " << (std::filesystem::exists(cwd / "Lock2.txt", error) ? "present" : "absent") << "\n";
  out << "end\n";
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  Record(argc, argv, envp);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-processidpath" || Env("VK_GAME_STANDIN_NO_PIDFILE") != nullptr) continue;
    const char* text = getenv("VK_GAME_STANDIN_PIDTEXT");
    std::ofstream pidFile(argv[i + 1], std::ios::trunc);
    pidFile << (text != nullptr ? std::string(text) : std::to_string(getpid()));
  }
  if (const char* life = Env("VK_GAME_STANDIN_LIFE_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(life)));
  if (const char* done = Env("VK_GAME_STANDIN_DONE")) std::ofstream(done) << "done\n";
  const char* code = Env("VK_GAME_STANDIN_EXIT");
  return code != nullptr ? atoi(code) : 0;
}
