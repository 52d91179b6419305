// A stand-alone driver for the fuzz targets in builds without libFuzzer (the GCC
// sanitizer build): every file of the folders or files named is run once, then
// mutations of them (bit flips, byte changes, inserts, erasures, truncation and
// splices with another input) for the given seconds. The input that crashes, hangs
// or trips a sanitizer is written to <artifact prefix>crash-<pid> first.
// scripts/fuzz.sh runs the same targets under libFuzzer in a clang build.
// Usage: <target> [-seconds=N] [-max_len=N] [-timeout=N] [-seed=N]
//                 [-artifact_prefix=P] folder-or-file...

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// The sanitizers' runtime has it; a build without them runs without it.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being run and where it goes when the run dies; read by the death paths.
const uint8_t* g_pInput = nullptr;
size_t g_nInput = 0;
char g_szArtifact[4096] = "crash";

void SaveInput() {
  const int fd = open(g_szArtifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < g_nInput;) {
    const ssize_t n = write(fd, g_pInput + done, g_nInput - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  static const char k_Note[] = "fuzz driver: the input is saved\n";
  (void)!write(2, k_Note, sizeof k_Note - 1);
}

void OnDeath() { SaveInput(); }

void OnSignal(int sig) {
  static const char k_Note[] = "fuzz driver: the input ran past its time limit\n";
  if (sig == SIGALRM) (void)!write(2, k_Note, sizeof k_Note - 1);
  SaveInput();
  _exit(sig == SIGALRM ? 70 : 128 + sig);
}

// Each input runs from a buffer of its exact size (never null), as under libFuzzer, so
// that a read past its end is caught.
void RunOne(const std::vector<uint8_t>& input, unsigned timeout) {
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), copy.get());
  g_pInput = copy.get();
  g_nInput = input.size();
  alarm(timeout);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  alarm(0);
}

std::vector<uint8_t> Mutated(const std::vector<std::vector<uint8_t>>& corpus, std::mt19937_64& rng, size_t maxLen) {
  std::vector<uint8_t> out = corpus[rng() % corpus.size()];
  const int steps = 1 + int(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    const size_t at = out.empty() ? 0 : rng() % out.size();
    switch (rng() % 6) {
      case 0:
        if (!out.empty()) out[at] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        if (!out.empty()) out[at] = uint8_t(rng());
        break;
      case 2:
        out.insert(out.begin() + std::ptrdiff_t(at), 1 + rng() % 8, uint8_t(rng()));
        break;
      case 3:
        if (!out.empty())
          out.erase(out.begin() + std::ptrdiff_t(at),
                    out.begin() + std::ptrdiff_t(std::min(out.size(), at + 1 + rng() % 8)));
        break;
      case 4:
        out.resize(at);
        break;
      default: {
        const std::vector<uint8_t>& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        const size_t from = rng() % other.size();
        out.insert(out.begin() + std::ptrdiff_t(at), other.begin() + std::ptrdiff_t(from), other.end());
        break;
      }
    }
  }
  if (out.size() > maxLen) out.resize(maxLen);
  return out;
}

bool Flag(const char* arg, const char* name, std::string& value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seconds = 0, timeout = 10;
  size_t maxLen = 8192;
  uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string prefix;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (Flag(argv[i], "-seconds", v) || Flag(argv[i], "-max_total_time", v))
      seconds = unsigned(std::stoul(v));
    else if (Flag(argv[i], "-max_len", v))
      maxLen = std::stoul(v);
    else if (Flag(argv[i], "-timeout", v))
      timeout = unsigned(std::stoul(v));
    else if (Flag(argv[i], "-seed", v))
      seed = std::stoull(v);
    else if (Flag(argv[i], "-artifact_prefix", v))
      prefix = v;
    else if (argv[i][0] == '-')
      std::fprintf(stderr, "fuzz driver: %s is ignored\n", argv[i]);
    else
      inputs.emplace_back(argv[i]);
  }
  std::snprintf(g_szArtifact, sizeof g_szArtifact, "%scrash-%d", prefix.c_str(), int(getpid()));
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(OnDeath);
  signal(SIGALRM, OnSignal);
  signal(SIGABRT, OnSignal);  // a failed assertion (the sanitizers report the rest)

  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& p : inputs) {
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> corpus;
  for (const std::filesystem::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > maxLen) bytes.resize(maxLen);
    RunOne(bytes, timeout);
    corpus.push_back(std::move(bytes));
  }
  corpus.emplace_back();  // the empty input, always
  RunOne(corpus.back(), timeout);

  std::mt19937_64 rng(seed);
  uint64_t runs = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (seconds > 0 && std::chrono::steady_clock::now() < end) {
    RunOne(Mutated(corpus, rng, maxLen), timeout);
    ++runs;
  }
  std::printf("fuzz driver: %zu inputs replayed, %llu mutations in %u s (seed %llu)\n", corpus.size(),
              static_cast<unsigned long long>(runs), seconds, static_cast<unsigned long long>(seed));
  return 0;
}
