// Loads arbitrary bytes as a preference file: first as a defaults file, which
// defines settings, then as a user file setting them.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CoreIO/XML/DistributedValueFile.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"

namespace {
const std::string& FilePath() {
  static const std::string s_Path = [] {
    char pattern[] = "/tmp/vk-preffuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    return std::string(made) + "/Prefs.xml";
  }();
  return s_Path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool s_bQuiet = (freopen("/dev/null", "w", stdout), true);  // the parser reports on stdout
  (void)s_bQuiet;
  const std::string& path = FilePath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  const String name(path.c_str());
  DistributedValueFile::LoadFromFile(name, e_DValueCategoryPreferences, true);
  DistributedValueFile::LoadFromFile(name, e_DValueCategoryPreferences, false);
  XMLDataContainerRoot::ClearCache();
  return 0;
}
