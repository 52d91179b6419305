// Puts arbitrary bytes in place of "Registry.xml" (in a private configuration
// folder), reads values from it and writes one, which moves a damaged file aside.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Platform/Registry/Registry.h"

namespace {
const std::string& HivePath() {
  static const std::string s_Path = [] {
    char pattern[] = "/tmp/vk-registryfuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made || setenv("XDG_CONFIG_HOME", made, 1) != 0) abort();
    std::string path;
    if (!registry_n::GetUserConfigFolder(path, true) || !registry_n::GetRegistryFilePath(path)) abort();
    return path;
  }();
  return s_Path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = HivePath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  std::string value;
  registry_n::ReadString("Software\\Varnek\\Nimbrel", "CurrentProjectId", value, 1024);
  registry_n::ReadString("software/varnek/nimbrel/7", "CurrentLocationId", value, 16);
  registry_n::WriteString("Software\\Varnek\\Nimbrel", "CurrentProjectId", "7");
  registry_n::DeleteValue("Software\\Varnek\\Nimbrel", "CurrentProjectId");
  // Damaged files moved aside would pile up: the folder is emptied each time.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("Registry.xml.damaged-", 0) == 0) std::filesystem::remove(entry.path());
  return 0;
}
