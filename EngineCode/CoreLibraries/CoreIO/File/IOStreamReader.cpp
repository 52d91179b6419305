// The stream reader's constructor, block reads (at most 1 GiB per call),
// forward seeks and its one failure latch; Records is in the header.

#include "CoreIO/File/IOStreamReader.h"

#include "CoreIO/File/IOBase.h"

IOStreamReader_c::IOStreamReader_c(IOBase& stream) : m_Stream(stream) {
  m_nSize = stream.GetSize();
  m_nPos = std::min(stream.GetPos(), m_nSize);
  if (stream.HasFailed()) m_In.Fail();
}

ByteReader_c& IOStreamReader_c::Next(uint64_t count) {
  if (m_In.HasFailed() || count > Left()) return Fail();
  m_Block.resize(size_t(count));
  uint8_t* at = m_Block.data();
  // Reads of at most 1 GiB each: a stream moves at most 32 bits of bytes per call.
  for (uint64_t left = count; left > 0;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(left, 1u << 30));
    if (m_Stream.Read(at, n) != n) return Fail();
    at += n;
    left -= n;
  }
  m_nPos += count;
  m_In = ByteReader_c(m_Block.data(), m_Block.size());
  return m_In;
}

bool IOStreamReader_c::Skip(uint64_t count) {
  if (m_In.HasFailed() || count > Left() || !m_Stream.Seek(int64_t(count), 1)) {
    Fail();
    return false;
  }
  m_nPos += count;
  return true;
}

ByteReader_c& IOStreamReader_c::Fail() {
  m_Stream.SetFailed(true);
  m_In = ByteReader_c();
  m_In.Fail();
  return m_In;
}
