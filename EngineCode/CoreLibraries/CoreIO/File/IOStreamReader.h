#pragma once
// Bounded reads of a stream in blocks. Next(count) reads `count` bytes and
// gives a ByteReader_c over them, valid until the next call; the fields of a
// block are decoded from that reader. It is the read's one failure latch: a
// block past the end of the stream, a short read, a field read past its
// block or a value refused (Fail) fail it for good, and every later block is
// empty and failed. A stream that had failed before fails the reader from the
// start; each failure marks the stream failed too, for its owner.
//
// The size and the position are taken from the stream once, when the reader
// is made, and followed from there: nothing else may move the stream while
// the reader reads it.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "CoreUtils/ByteReader.h"

class IOBase;

class IOStreamReader_c {
 public:
  explicit IOStreamReader_c(IOBase& stream);
  IOStreamReader_c(const IOStreamReader_c&) = delete;
  IOStreamReader_c& operator=(const IOStreamReader_c&) = delete;

  // The next `count` bytes of the stream; a failed, empty reader when they are not all there.
  ByteReader_c& Next(uint64_t count);
  uint32_t U32() { return Next(4).U32(); }
  uint8_t U8() { return Next(1).U8(); }
  // A failed read zero-fills `out`.
  bool Bytes(void* out, uint64_t count) { return Next(count).Bytes(out, size_t(count)); }
  // Seeks `count` bytes forward; false (failed) past the end or when the seek fails.
  bool Skip(uint64_t count);
  // Whether `count` items of `size` bytes each fit in what is left of the stream.
  bool Fits(uint64_t count, uint64_t size) const { return count * size <= Left(); }
  // Reads `count` records of `size` bytes, at most `batch` of them per read,
  // calling decode(i, bytes) for the i-th. False once a read failed, or when
  // decode refused a record (answered false; that does not fail the reader).
  template <class Decode>
  bool Records(uint32_t count, uint32_t size, uint32_t batch, Decode decode);
  // Fails the reader (and the stream) for good.
  ByteReader_c& Fail();

  bool Failed() const { return m_In.HasFailed(); }
  uint64_t Pos() const { return m_nPos; }
  uint64_t Size() const { return m_nSize; }
  uint64_t Left() const { return m_nSize - m_nPos; }

 private:
  IOBase& m_Stream;
  uint64_t m_nSize = 0;
  uint64_t m_nPos = 0;
  std::vector<uint8_t> m_Block;
  ByteReader_c m_In;
};

template <class Decode>
bool IOStreamReader_c::Records(uint32_t count, uint32_t size, uint32_t batch, Decode decode) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, batch);
    const uint8_t* raw = Next(uint64_t(n) * size).Take(size_t(n) * size);
    if (raw == nullptr) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (!decode(done + i, raw + size_t(i) * size)) return false;
    done += n;
  }
  return true;
}
