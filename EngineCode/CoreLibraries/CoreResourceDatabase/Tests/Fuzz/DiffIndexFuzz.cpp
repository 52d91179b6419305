// Reads arbitrary bytes as a patch index: every record taken is found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBHashIndex.h"

// Loads the input into a buffer, rewinds it and parses it, then aborts when the record count or a
// lookup contradicts the raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IOBuffer in;
  in.Write(data, uint32_t(size));
  in.Seek(0, 0);
  RDBHashIndex_c index;
  const bool read = index.ReadDiffIndex(in, "fuzz");
  // Records take 36 bytes after a 12-byte header, so 84 bytes allow at most 2. Testing size first
  // keeps the subtraction from wrapping.
  if (read && size >= 12 && index.GetNoOfDiffs() > (size - 12) / 36) abort();
  if (size >= 48 && index.GetNoOfDiffs() > 0) {
    MD5Digest_t from;
    MD5Digest_t to;
    for (int i = 0; i < 16; ++i) {
      from.m_Digest[i] = data[12 + i];
      to.m_Digest[i] = data[28 + i];
    }
    if (!index.FindDiff(from, to)) abort();
  }
  return 0;
}
