/*
 * Copies a run of raw bytes out, relying on Take for the bounds check.
 */
#include "CoreUtils/ByteReader.h"

#include <cstring>

bool ByteReader_c::Bytes(void* pOut, size_t nCount) {
  const uint8_t* p = Take(nCount);
  if (m_bFailed) {
    if (nCount) std::memset(pOut, 0, nCount);
    return false;
  }
  if (nCount) std::memcpy(pOut, p, nCount);
  return true;
}
