#pragma once
// Little-endian fields read one after another from a span of bytes, never
// past its end. A read that does not fit fails the reader for good: it and
// every later read give zero (or nothing) and leave the position where the
// first failure found it, so a caller reads a run of fields and checks
// HasFailed() once. The reader does not own the bytes.

#include <cstddef>
#include <cstdint>

#include "CoreUtils/ByteOrder.h"

class ByteReader_c {
 public:
  ByteReader_c() = default;
  ByteReader_c(const void* pData, size_t nSize) : m_pData(static_cast<const uint8_t*>(pData)), m_nSize(nSize) {}

  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? *p : 0;
  }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return p ? ByteOrder_n::ReadLE16(p) : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p ? ByteOrder_n::ReadLE32(p) : 0;
  }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p ? ByteOrder_n::ReadLE64(p) : 0;
  }
  // Copies `nCount` bytes out; a failed read zero-fills `pOut`.
  bool Bytes(void* pOut, size_t nCount);
  bool Skip(size_t nCount) {
    Take(nCount);
    return !m_bFailed;
  }
  // The next `nCount` bytes in place; nullptr once failed (and for no bytes of an empty span).
  const uint8_t* Take(size_t nCount) {
    if (m_bFailed || nCount > GetRemaining()) {
      m_bFailed = true;
      return nullptr;
    }
    const uint8_t* p = m_pData + m_nPos;
    m_nPos += nCount;
    return p;
  }
  // Fails the reader for a value that was read but is refused.
  void Fail() { m_bFailed = true; }

  bool HasFailed() const { return m_bFailed; }
  size_t GetPos() const { return m_nPos; }
  size_t GetSize() const { return m_nSize; }
  size_t GetRemaining() const { return m_nSize - m_nPos; }

 private:
  const uint8_t* m_pData = nullptr;
  size_t m_nSize = 0;
  size_t m_nPos = 0;
  bool m_bFailed = false;
};
