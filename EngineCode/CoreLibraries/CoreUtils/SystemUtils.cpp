/*
 * Makes unique temporary files and runs programs with their output captured in one. A command line
 * or a host name is first turned into an argument vector, and both end in the RunHiddenProcess
 * overload that takes a vector. That one spawns the child with the temporary file as its output,
 * waits for it, kills its group on a time-out, and then reads the file back from the start.
 */
#include "CoreUtils/SystemUtils.h"

#include <cerrno>
#include <cstdlib>

#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/TempFile.h"

namespace {

constexpr size_t k_MaxTempFolderLength = 260;

// An empty result means the folder name is too long. A TMPDIR that is set but empty counts as
// unset, so the text is not empty when back() is called.
std::string TempFolder() {
  const char* dir = vkKernel_n::GetEnvironmentValue("TMPDIR");
  std::string folder = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (folder.size() > k_MaxTempFolderLength) return std::string();
  // The slash comes after the length check, so a folder of exactly 260 characters may grow to 261.
  if (folder.back() != '/') folder += '/';
  return folder;
}

// Creates the unique file; returns its descriptor (close-on-exec) or -1.
int MakeTempFile(std::string& o_Path) {
  std::string folder = TempFolder();
  if (folder.empty()) return -1;
  int fd = -1;
  if (vkKernel_n::CreateUniqueFile(folder, "NB_", o_Path, &fd) != 0) return -1;
  return fd;
}

}  // namespace

String GetTempFileNameString() {
  std::string path;
  int fd = MakeTempFile(path);
  if (fd < 0) return String();
  // Only the name is wanted here; the empty file stays on disk for the caller to use and remove.
  vkKernel_n::CloseFileDescriptor(fd);
  return String(path);
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          // Three backslashes and a quote give one backslash and a literal quote. Four give two
          // backslashes, and the quote is left for the next round, where it opens or closes a
          // group.
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Reached for an empty pair of quotes too, which therefore yields an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

bool RunHiddenProcess(const std::vector<std::string>& arguments, String& o_Output, uint32_t& o_nExitCode,
                      int32_t timeoutMs) {
  if (arguments.empty() || arguments[0].empty()) return false;
  std::string path;
  int fd = MakeTempFile(path);
  if (fd < 0) return false;
  // Gone from the folder at once; the descriptors keep the bytes until closed.
  vkKernel_n::RemoveFileName(path.c_str());

  vkKernel_n::SpawnOptions_s options;
  options.m_bSearchPath = true;
  options.m_nOutputFd = fd;
  // A process group of its own, so a time-out ends everything it started.
  options.m_bNewProcessGroup = true;
  vkKernel_n::ProcessId_t pid = -1;
  if (vkKernel_n::SpawnProcess(arguments, options, &pid) != 0) {
    vkKernel_n::CloseFileDescriptor(fd);
    return false;
  }

  vkKernel_n::ProcessExit_s exit;
  int waited = vkKernel_n::WaitForProcess(pid, timeoutMs, &exit);
  const bool ended = waited != ETIMEDOUT;
  if (!ended) {
    vkKernel_n::KillProcess(pid, true);
    // Waits without a limit so that the killed child is reaped and its output is complete before
    // the file is read.
    waited = vkKernel_n::WaitForProcess(pid, -1, &exit);
  }
  // A child that cannot be waited for counts as ended with code 0.
  if (waited != 0) exit = vkKernel_n::ProcessExit_s();
  std::string text;
  vkKernel_n::ReadAllFromStart(fd, text);
  vkKernel_n::CloseFileDescriptor(fd);
  o_Output = String(std::move(text));
  // A child ended by a signal reports 128 plus the signal number, as shells do: signal 9 gives
  // 137.
  o_nExitCode = exit.m_bSignaled ? 128u + static_cast<uint32_t>(exit.m_nCode) : static_cast<uint32_t>(exit.m_nCode);
  return ended;
}

bool RunHiddenProcess(const String& commandLine, String& o_Output, uint32_t& o_nExitCode, int32_t timeoutMs) {
  return RunHiddenProcess(SplitCommandLine(commandLine.GetStdString()), o_Output, o_nExitCode, timeoutMs);
}

bool RunHostLookup(const String& host, String& o_Output, uint32_t& o_nExitCode, int32_t timeoutMs) {
  const std::string& name = host.GetStdString();
  // An empty name is refused before anything is spawned, and a leading '-' could be read as an
  // option.
  if (name.empty() || name[0] == '-') return false;
  return RunHiddenProcess(std::vector<std::string>{"getent", "hosts", "--", name}, o_Output, o_nExitCode, timeoutMs);
}
