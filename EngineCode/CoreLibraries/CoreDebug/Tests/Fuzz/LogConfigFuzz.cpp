// Parses arbitrary bytes as the log configuration file, then prints through the
// print state it set up. "LogFile=" lines are dropped: they name files to create.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/dbConfig.h"
#include "CoreDebug/dbLogFile.h"

namespace {
const std::string& FilePath() {
  static const std::string s_Path = [] {
    char pattern[] = "/tmp/vk-logconfigfuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made || chdir(made) != 0) abort();
    return std::string(made) + "/dbDebug.patcher";
  }();
  return s_Path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool s_bQuiet = (freopen("/dev/null", "w", stdout), true);  // printing goes to stdout
  (void)s_bQuiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find("LogFile="); at != std::string::npos; at = text.find("LogFile=", at)) text[at] = '#';
  const std::string& path = FilePath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
  dbParseConfigFile(path.c_str());
  dbPrint(DB_WARNING, "Patcher", "line %d\n", 1);
  dbPrint(DB_INFO0, "Other", "quiet\n");
  dbCloseLogFiles();
  return 0;
}
