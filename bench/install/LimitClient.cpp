// The install benchmark's limit client: fetches the resource files a list names
// from BASE_URL over CONNECTIONS keep-alive connections, checks each body against
// the MD5 its path names (rdb/res/ab/cd/<rest>: the digest is "abcd<rest>") and
// writes the bodies into OUT_FILE, one after another.
//
//   LimitClient BASE_URL LIST CONNECTIONS OUT_FILE
//
// Prints one line: files, bytes, seconds (first request to last write), CPU
// seconds, minor faults, and the seconds of the sync after the last write. Exit code 0
// when every file arrived intact, 1 when not, 2 for bad arguments.

#include "bench/support/LimitClient.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s BASE_URL LIST CONNECTIONS OUT_FILE\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  std::vector<benchsupport::LimitFile_s> files;
  std::ifstream list(argv[2]);
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    benchsupport::LimitFile_s file;
    file.m_Url = base + path;
    // The last three path components spell the digest.
    std::string hex;
    size_t end = path.size();
    for (int part = 0; part < 3 && end != std::string::npos; ++part) {
      const size_t slash = path.rfind('/', end - 1);
      const size_t from = slash == std::string::npos ? 0 : slash + 1;
      hex = path.substr(from, end - from) + hex;
      end = slash;
    }
    if (!file.m_Expected.FromHexString(hex.c_str())) {
      fprintf(stderr, "%s: no digest in the path\n", path.c_str());
      return 2;
    }
    files.push_back(std::move(file));
  }
  if (files.empty()) {
    fprintf(stderr, "%s: no files listed\n", argv[2]);
    return 2;
  }
  const benchsupport::LimitRun_s run =
      benchsupport::RunLimitClient(files, uint32_t(std::strtoul(argv[3], nullptr, 10)), argv[4]);
  printf("files %zu bytes %llu seconds %.3f cpu %.3f minor-faults %llu sync %.3f\n", run.m_nFiles,
         static_cast<unsigned long long>(run.m_nBytes), run.m_fSeconds, run.m_fCpuSeconds,
         static_cast<unsigned long long>(run.m_nMinorFaults), run.m_fSyncSeconds);
  if (!run.m_bOk) fprintf(stderr, "LimitClient: %s\n", run.m_Error.c_str());
  return run.m_bOk ? 0 : 1;
}
