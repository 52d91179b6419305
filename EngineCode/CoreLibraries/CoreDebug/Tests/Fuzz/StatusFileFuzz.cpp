// Reads arbitrary bytes as the run-state file "status.bin".
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "CoreDebug/StatusFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser makes the folder once per process; later inputs overwrite the same file
  // in it.
  static const bool s_bFolder = [] {
    char pattern[] = "/tmp/vk-statusfuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made && SetCrashFileFolder(made);
  }();
  if (!s_bFolder) abort();
  FILE* file = fopen(GetStatusFilePath(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  const RunState_e state = ReadStatusFile();
  // Whatever the bytes, the reader must settle on one of these four states; the abort turns
  // another value into a crash the fuzzer can record.
  if (state != e_RunStateNone && state != e_RunStateCrashed && state != e_RunStateBroken &&
      state != e_RunStateUnpatched)
    abort();
  return 0;
}
