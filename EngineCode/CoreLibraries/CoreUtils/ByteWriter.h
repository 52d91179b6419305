#pragma once
// Little-endian fields written one after another into a span of bytes, never
// past its end: the writing side of ByteReader.h. A write that does not fit
// fails the writer for good: it writes nothing, every later write writes
// nothing, and the position stays where the first failure found it, so a
// caller writes a run of fields and checks HasFailed() (or IsFull()) once.
// The bytes before the failing write hold what was written; the rest of the
// span keeps what it held. The writer does not own the bytes.

#include <cstddef>
#include <cstdint>

#include "CoreUtils/ByteOrder.h"

class ByteWriter_c {
 public:
  ByteWriter_c() = default;
  ByteWriter_c(void* pData, size_t nSize) : m_pData(static_cast<uint8_t*>(pData)), m_nSize(nSize) {}

  // Each write answers whether the writer is still sound.
  bool U8(uint8_t n) {
    uint8_t* p = Take(1);
    if (p) *p = n;
    return p != nullptr;
  }
  bool U16(uint16_t n) { return Put<2>(n, ByteOrder_n::WriteLE16); }
  bool U32(uint32_t n) { return Put<4>(n, ByteOrder_n::WriteLE32); }
  bool U64(uint64_t n) { return Put<8>(n, ByteOrder_n::WriteLE64); }
  // IEEE floats: their bit patterns, little-endian.
  bool Float(float f) { return Put<4>(f, ByteOrder_n::WriteLEFloat); }
  bool Double(double d) { return Put<8>(d, ByteOrder_n::WriteLEDouble); }
  // Copies `nCount` bytes in.
  bool Bytes(const void* pIn, size_t nCount);
  // `nCount` zero bytes.
  bool Zeros(size_t nCount);
  // Moves past `nCount` bytes and leaves them as they are.
  bool Skip(size_t nCount) {
    Take(nCount);
    return !m_bFailed;
  }
  // The next `nCount` bytes in place, for the caller to fill; nullptr once
  // failed (and for no bytes of an empty span).
  uint8_t* Take(size_t nCount) {
    if (m_bFailed || nCount > GetRemaining()) {
      m_bFailed = true;
      return nullptr;
    }
    uint8_t* p = m_pData + m_nPos;
    m_nPos += nCount;
    return p;
  }
  // Fails the writer for a value that the caller refuses to write.
  void Fail() { m_bFailed = true; }

  bool HasFailed() const { return m_bFailed; }
  // Every byte of the span was written (or skipped) and nothing failed.
  bool IsFull() const { return !m_bFailed && m_nPos == m_nSize; }
  size_t GetPos() const { return m_nPos; }
  size_t GetSize() const { return m_nSize; }
  size_t GetRemaining() const { return m_nSize - m_nPos; }

 private:
  template <size_t Width, class T>
  bool Put(T n, void (*pfnWrite)(uint8_t*, T)) {
    uint8_t* p = Take(Width);
    if (p) pfnWrite(p, n);
    return p != nullptr;
  }

  uint8_t* m_pData = nullptr;
  size_t m_nSize = 0;
  size_t m_nPos = 0;
  bool m_bFailed = false;
};
