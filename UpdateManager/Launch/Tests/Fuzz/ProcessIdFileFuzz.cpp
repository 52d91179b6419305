// The process-id file is written by the game: its text gives an id only when
// it is that id's decimal digits (leading zeros allowed, with an optional line
// end) within 2..the limit, and 0 otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UpdateManager/Launch/GameLaunch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string cText(reinterpret_cast<const char*>(data), size);
  for (vkKernel_n::ProcessId_t nMaxId : {vkKernel_n::ProcessId_t(4194304), vkKernel_n::ProcessId_t(32768)}) {
    const vkKernel_n::ProcessId_t nId = ParseProcessIdText(cText, nMaxId);
    if (nId == 0) continue;
    const std::string cDigits = std::to_string(nId);
    const size_t nFirst = cText.find_first_not_of('0');
    const std::string cRest = nFirst == std::string::npos ? std::string() : cText.substr(nFirst);
    if (nId < 2 || nId > nMaxId ||
        (cRest != cDigits && cRest != cDigits + "\n" && cRest != cDigits + "\r\n" && cRest != cDigits + "\r"))
      abort();
  }
  return 0;
}
