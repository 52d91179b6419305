// Parse and layout of pages a server may send into the licence box (720x262,
// 12 px): hostile ones (256 KiB of "<a ", 20,000 "<a href=\"x ", one 256 KiB
// word) and a well-formed 300 KB licence. Each page's row is the time of
// HtmlLayout::Build; its "scan" row is the floor: one pass over the same bytes
// that only classifies them (tag openers, spaces, non-ASCII). The closing lines
// print each page's best time, by wall clock and by the thread's CPU time (the
// figure that holds on a busy machine), its ratio to the scan, and whether it
// is under the 50 ms goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "Platform/MoviePlayer/HtmlText.h"

using MoviePlayer_n::String;
using MoviePlayer_n::GFx::HtmlLayout;
using MoviePlayer_n::GFx::HtmlStyle_s;

namespace {

constexpr size_t k_Page = 256 * 1024;

String OpenTags() {
  String s;
  while (s.size() < k_Page) s += "<a ";
  return s;
}

String OpenHrefs() {
  String s;
  for (int i = 0; i < 20000; ++i) s += "<a href=\"x ";
  return s;
}

String OneWord() { return String(k_Page, 'w'); }

// A licence of paragraphs with some markup and accented words, 300 KB.
String Licence() {
  String s = "<html><body><h1>Licence agreement</h1>";
  for (int n = 0; s.size() < 300 * 1000; ++n) {
    s += "<p>Paragraph " + String(std::to_string(n).c_str()) +
         ": the player agrees to the <b>terms</b> of this licence, r\xC3\xA9sum\xC3\xA9 and caf\xC3\xA9 included; "
         "see <a href=\"https://example.invalid/terms\">the terms</a> for the <i>whole</i> text.</p>";
  }
  return s + "</body></html>";
}

struct Page_s {
  const char* m_pName;
  String (*m_pMake)();
};
const Page_s k_Pages[] = {
    {"OpenTags256KiB", OpenTags},
    {"OpenHrefs20000", OpenHrefs},
    {"OneWord256KiB", OneWord},
    {"Licence300KB", Licence},
};

std::map<std::string, double> g_Seconds, g_CpuSeconds;  // best time per iteration, by row

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Times one call of `work` into the row's best wall and CPU figures.
template <typename Work>
void Timed(const std::string& row, Work&& work) {
  const double cpu = ThreadCpu();
  const auto start = std::chrono::steady_clock::now();
  work();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = ThreadCpu() - cpu;
  auto it = g_Seconds.find(row);
  if (it == g_Seconds.end() || wall < it->second) g_Seconds[row] = wall;
  auto c = g_CpuSeconds.find(row);
  if (c == g_CpuSeconds.end() || used < c->second) g_CpuSeconds[row] = used;
}

void BM_Build(benchmark::State& state, const Page_s* page) {
  const String text = page->m_pMake();
  HtmlStyle_s base;
  base.fSize = 12;
  for (auto _ : state) {
    Timed(page->m_pName, [&] {
      auto layout = HtmlLayout::Build(text, 720, 262, base);
      benchmark::DoNotOptimize(layout->GetContentHeight());
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Scan(benchmark::State& state, const Page_s* page) {
  const String text = page->m_pMake();
  for (auto _ : state) {
    Timed(std::string(page->m_pName) + "/scan", [&] {
      size_t tags = 0, spaces = 0, wide = 0;
      for (const char c : text) {
        tags += c == '<';
        spaces += c == ' ';
        wide += static_cast<unsigned char>(c) >= 0x80;
      }
      benchmark::DoNotOptimize(tags + spaces + wide);
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const Page_s& page : k_Pages) {
    benchmark::RegisterBenchmark((std::string("Build/") + page.m_pName).c_str(), BM_Build, &page)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Scan/") + page.m_pName).c_str(), BM_Scan, &page)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto* figures : {&g_Seconds, &g_CpuSeconds}) {
    std::printf("\n%-16s  build (best)   scan (best)    ratio  under 50 ms\n",
                figures == &g_Seconds ? "wall clock" : "thread CPU");
    for (const Page_s& page : k_Pages) {
      const auto built = figures->find(page.m_pName), scanned = figures->find(std::string(page.m_pName) + "/scan");
      if (built == figures->end() || scanned == figures->end()) continue;
      std::printf("%-16s  %9.2f ms   %8.3f ms   %6.0fx  %s\n", page.m_pName, built->second * 1e3, scanned->second * 1e3,
                  built->second / std::max(scanned->second, 1e-9), built->second < 0.05 ? "yes" : "NO");
    }
  }
  return 0;
}
