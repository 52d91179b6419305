// contentgen SCENARIO OUTFOLDER [--base-url URL] [--define NAME=VALUE]...
// Writes OUTFOLDER/server (the web root), OUTFOLDER/client (a fresh install) and
// OUTFOLDER/expected.txt; a bad scenario writes nothing and exits 2.

#include <cstdio>
#include <map>
#include <string>

#include "tools/ContentGen/ContentGen.h"

namespace {

// Hands back the exit status 2, the same as for a failed generation, so that main can print the
// usage and leave with one `return Usage()`.
int Usage() {
  std::fprintf(stderr, "usage: ContentGen SCENARIO OUTFOLDER [--base-url URL] [--define NAME=VALUE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenarioPath, outFolder, baseURL = "http://127.0.0.1:8080/";
  std::map<std::string, std::string> defines;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--base-url" && i + 1 < argc) {
      baseURL = argv[++i];
    } else if (arg == "--define" && i + 1 < argc) {
      const std::string def = argv[++i];
      // Splits at the first '=', so a value may hold more of them: `A=b=c` defines A as `b=c`, and
      // `A=` defines it as empty. `=x` and a word without '=' are refused. A name given twice
      // keeps its last value.
      const size_t eq = def.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      defines[def.substr(0, eq)] = def.substr(eq + 1);
    } else if (scenarioPath.empty()) {
      scenarioPath = arg;
    } else if (outFolder.empty()) {
      outFolder = arg;
    } else {
      return Usage();
    }
  }
  if (scenarioPath.empty() || outFolder.empty()) return Usage();

  contentgen::Content_s content;
  std::string error;
  // Runs only once the whole command line is read, since options may stand before, between or
  // after the two positional words.
  if (!contentgen::Generate(scenarioPath, outFolder, baseURL, defines, content, error)) {
    std::fprintf(stderr, "ContentGen: %s\n", error.c_str());
    return 2;
  }
  std::printf("ContentGen: %zu server files, %zu client files in %s (root %s, index %s)\n", content.m_Server.size(),
              content.m_Client.size(), outFolder.c_str(), content.m_sRootHash.c_str(), content.m_sRDBHash.c_str());
  return 0;
}
