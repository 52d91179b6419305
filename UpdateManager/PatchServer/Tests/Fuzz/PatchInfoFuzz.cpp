// libFuzzer target: the patch description reader on arbitrary bytes. Every line
// stored must be within the line limit and free of line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "UpdateManager/PatchServer/PatchDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::map<String, String> cInfo;
  ParsePatchInfo(reinterpret_cast<const char*>(pData), nSize, cInfo);
  for (const auto& [cKey, cValue] : cInfo) {
    const size_t nLine = cKey.GetStdString().size() + 1 + cValue.GetStdString().size();
    if (nLine > k_nPatchInfoLineBytes || cKey.GetStdString().find('=') != std::string::npos) abort();
    for (const String* p : {&cKey, &cValue})
      if (p->GetStdString().find_first_of(std::string("\r\n\0", 3)) != std::string::npos) abort();
  }
  return 0;
}
