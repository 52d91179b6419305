/*
 * Bulk copy and zero fill for the writer, both relying on Take for the bounds check and the
 * position.
 */
#include "CoreUtils/ByteWriter.h"

#include <cstring>

bool ByteWriter_c::Bytes(const void* pIn, size_t nCount) {
  uint8_t* p = Take(nCount);
  if (m_bFailed) return false;
  if (nCount) std::memcpy(p, pIn, nCount);
  return true;
}

bool ByteWriter_c::Zeros(size_t nCount) {
  uint8_t* p = Take(nCount);
  if (m_bFailed) return false;
  if (nCount) std::memset(p, 0, nCount);
  return true;
}
