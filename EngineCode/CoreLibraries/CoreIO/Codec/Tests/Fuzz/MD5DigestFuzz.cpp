// Reads arbitrary text as a digest's hex form: an accepted text of hex digits comes
// back the same in lower case, and a refused one leaves the digest as it was.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreString/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both forms read up to the first zero byte.
  const std::string text = std::string(reinterpret_cast<const char*>(data), size).c_str();
  MD5Digest_t digest;
  const MD5Digest_t before = digest;
  const bool read = digest.FromHexString(text.c_str());
  if (!read && digest != before) abort();
  MD5Digest_t fromString;
  if (fromString.FromHexString(String(text.c_str())) != read || fromString != digest) abort();
  if (!read) return 0;
  bool allHex = true;
  std::string lower;
  for (char c : text) {
    allHex = allHex && isxdigit(static_cast<unsigned char>(c));
    lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  if (allHex && digest.ToHexString().AsStdString() != lower) abort();
  return 0;
}
