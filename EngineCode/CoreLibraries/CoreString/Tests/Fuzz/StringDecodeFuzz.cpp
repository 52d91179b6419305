// Runs the UTF-8 and HTML-entity decoders over arbitrary bytes, bounded and
// zero-terminated, and checks that sanitising leaves text that stays as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CoreString/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  for (const char* p = begin; p < end; p += GetUTF8SequenceLength(static_cast<uint8_t>(*p))) {
    DecodeUTF8Char(p, end);
    DecodeUTF8Char(p);
    int32_t length = 0;
    if (*p == '&') {
      ParseHTMLEntity(p, end, &length);
      ParseHTMLEntity(p, &length);
    }
  }
  std::string sanitised = bytes;
  SanitizeUTF8(sanitised);
  std::string again = sanitised;
  SanitizeUTF8(again);
  if (again != sanitised) abort();
  std::vector<char16_t> wide(sanitised.size() + 1);
  ConvertUTF8ToUTF16(wide.data(), static_cast<int32_t>(wide.size()), sanitised.c_str());
  const String text(bytes.c_str());
  text.DecodeHTMLEntities();
  for (int32_t at = 0, length = 1; at < text.GetLength() && length > 0; at += length) text.DecodeCharAt(at, &length);
  return 0;
}
