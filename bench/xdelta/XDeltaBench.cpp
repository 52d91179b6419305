// Applies 1,000 deltas to resources of 16 KiB to 2 MiB (sizes spread evenly on
// a log scale) twice: in process with XDeltaDecode from memory, and with the
// command line "xdelta3 -d -f -s <old> <delta> <new>" on files holding the same
// bytes. Prints both totals and their ratio (in process / command line). Only
// the decoding is timed on either side: writing the command line's input files
// and checking the outputs are not.
//
// Usage: XDeltaBench [count] [folder]
// The folder (default: the system temp folder) holds one resource's files at a time.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceManager/XDelta.h"
#include "ThirdParty/XDelta3.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock_t = std::chrono::steady_clock;

constexpr uint32_t k_nMinSize = 16 << 10;
constexpr uint32_t k_nMaxSize = 2 << 20;

uint64_t s_nState = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  s_nState ^= s_nState << 13;
  s_nState ^= s_nState >> 7;
  s_nState ^= s_nState << 17;
  return s_nState;
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = char(Next() >> 24);
  return out;
}

// A new version: a few blocks replaced, one removed, new bytes inserted.
std::string Edited(const std::string& old) {
  std::string next = old;
  for (int k = 0; k < 4; ++k) {
    const size_t at = size_t(Next() % next.size());
    next.replace(at, std::min<size_t>(next.size() - at, 256), RandomBytes(256));
  }
  next.erase(size_t(Next() % (next.size() / 2)), next.size() / 50);
  next.insert(size_t(Next() % next.size()), RandomBytes(next.size() / 50 + 1));
  return next;
}

std::string Encode(const std::string& source, const std::string& target) {
  std::vector<uint8_t> out(target.size() + target.size() / 2 + 4096);
  usize_t size = 0;
  if (xd3_encode_memory(reinterpret_cast<const uint8_t*>(target.data()), usize_t(target.size()),
                        reinterpret_cast<const uint8_t*>(source.data()), usize_t(source.size()), out.data(), &size,
                        usize_t(out.size()), 0) != 0)
    return std::string();
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

struct Resource_s {
  std::string m_Old;
  std::string m_Delta;
  size_t m_nNewSize = 0;
  uint64_t m_nNewSum = 0;
};

uint64_t Checksum(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the command line; true when it exited with 0.
bool RunXDelta3(const fs::path& oldFile, const fs::path& delta, const fs::path& out) {
  std::string a0 = "xdelta3", a1 = "-d", a2 = "-f", a3 = "-s", a4 = oldFile.string(), a5 = delta.string(),
              a6 = out.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdelta3", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const fs::path folder =
      fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) / ("xdelta-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);

  // Sources are kept; new versions only as their size and checksum.
  std::vector<Resource_s> resources(count);
  uint64_t oldBytes = 0, deltaBytes = 0, newBytes = 0;
  const double span = std::log(double(k_nMaxSize) / k_nMinSize);
  for (Resource_s& r : resources) {
    const size_t size = size_t(k_nMinSize * std::exp(span * double(Next() % 1000001) / 1e6));
    r.m_Old = RandomBytes(size);
    const std::string next = Edited(r.m_Old);
    r.m_Delta = Encode(r.m_Old, next);
    if (r.m_Delta.empty()) {
      fprintf(stderr, "encoding failed\n");
      return 1;
    }
    r.m_nNewSize = next.size();
    r.m_nNewSum = Checksum(next.data(), next.size());
    oldBytes += r.m_Old.size();
    deltaBytes += r.m_Delta.size();
    newBytes += next.size();
  }
  printf("%zu deltas: %.1f MiB of old resources, %.1f MiB of deltas, %.1f MiB decoded\n", count,
         double(oldBytes) / (1 << 20), double(deltaBytes) / (1 << 20), double(newBytes) / (1 << 20));

  // In process, from memory into memory.
  double inProcess = 0;
  for (Resource_s& r : resources) {
    IOBuffer source, patch, out;
    source.AttachMemory(r.m_Old.data(), r.m_Old.size(), false);
    patch.AttachMemory(r.m_Delta.data(), r.m_Delta.size(), false);
    const auto start = Clock_t::now();
    const bool ok = XDeltaDecode(source, patch, out, r.m_nNewSize);
    inProcess += std::chrono::duration<double>(Clock_t::now() - start).count();
    if (!ok || out.GetSize() != r.m_nNewSize ||
        Checksum(reinterpret_cast<const char*>(out.GetData()), r.m_nNewSize) != r.m_nNewSum) {
      fprintf(stderr, "in-process decoding gave a wrong result\n");
      return 1;
    }
  }

  // The command line, from files into a file.
  double commandLine = 0;
  const fs::path oldFile = folder / "old", deltaFile = folder / "delta", newFile = folder / "new";
  for (Resource_s& r : resources) {
    if (!WriteFile(oldFile, r.m_Old) || !WriteFile(deltaFile, r.m_Delta)) {
      fprintf(stderr, "could not write the inputs in %s\n", folder.c_str());
      return 1;
    }
    const auto start = Clock_t::now();
    const bool ok = RunXDelta3(oldFile, deltaFile, newFile);
    commandLine += std::chrono::duration<double>(Clock_t::now() - start).count();
    const std::string result = ok ? ReadFile(newFile) : std::string();
    if (!ok || result.size() != r.m_nNewSize || Checksum(result.data(), result.size()) != r.m_nNewSum) {
      fprintf(stderr, "xdelta3 -d failed or gave a wrong result\n");
      return 1;
    }
  }
  fs::remove_all(folder);

  printf("in process: %.3f s (%.0f MiB/s decoded)\n", inProcess, double(newBytes) / (1 << 20) / inProcess);
  printf("xdelta3 -d -s: %.3f s (%.0f MiB/s decoded)\n", commandLine, double(newBytes) / (1 << 20) / commandLine);
  printf("ratio (in process / command line): %.3f\n", inProcess / commandLine);
  return inProcess < commandLine ? 0 : 1;
}
