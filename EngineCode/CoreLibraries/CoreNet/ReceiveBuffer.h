#pragma once
// The bytes a connection has received and not yet consumed. The newest read is
// the current chunk, borrowed in place from the connection's read buffer; bytes
// that must outlive that read (KeepRemainder) are copied into saved chunks on
// the heap. Pending bytes are, in order: the saved chunks from the read offset
// on, then the current chunk (from the read offset when nothing is saved).
// Used by the reactor thread alone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>

#include "CoreIO/BinaryStream/BinaryStream.h"

namespace net {

class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  ~ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  // Walks the pending bytes; stale after any change to the buffer.
  class ConstIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint8_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint8_t*;
    using reference = const uint8_t&;

    reference operator*() const { return m_pData[m_nAt]; }
    ConstIterator& operator++();
    bool operator==(const ConstIterator& o) const { return m_nLeft == o.m_nLeft; }
    bool operator!=(const ConstIterator& o) const { return m_nLeft != o.m_nLeft; }

   private:
    friend class ReceiveBuffer;
    void Settle();
    const ReceiveBuffer* m_pOwner = nullptr;
    size_t m_nChunk = 0;  // index into the saved chunks; their count stands for the current chunk
    const uint8_t* m_pData = nullptr;
    uint32_t m_nSize = 0;
    uint32_t m_nAt = 0;
    uint32_t m_nLeft = 0;  // pending bytes from here on
  };

  // (data, n) becomes the current chunk; it must stay valid until the bytes are
  // consumed or KeepRemainder copies them. An earlier current chunk is kept first.
  void Append(const uint8_t* data, uint32_t n);
  // The first `n` pending bytes (at most all of them), consumed.
  BinaryStream Extract(uint32_t n);
  // Consumes the first `n` pending bytes (at most all), copied to `dest` when given;
  // the count consumed.
  uint32_t Read(void* dest, uint32_t n);
  // Copies the first `n` pending bytes (at most all) without consuming them; the count.
  uint32_t CopyOut(void* dest, uint32_t n) const;
  // The offset just past the first match of `bytes` that starts at `start` or later;
  // 0 when there is none (or `count` is 0).
  uint32_t Find(const void* bytes, uint32_t count, uint32_t start) const;
  // Copies the current chunk's pending bytes to the heap, so that the read buffer
  // can take the next read.
  void KeepRemainder();
  uint32_t GetPendingSize() const { return m_nPending; }

  ConstIterator begin() const;
  ConstIterator end() const { return ConstIterator(); }

 private:
  struct Chunk_t {
    uint8_t* m_pData;
    uint32_t m_nSize;
  };
  // Chunk `i` of the pending sequence (the saved ones, then the current one) and
  // where its pending bytes start.
  const uint8_t* ChunkAt(size_t i, uint32_t* pSize, uint32_t* pStart) const;

  const uint8_t* m_pCurrent = nullptr;
  uint32_t m_nCurrentSize = 0;
  std::deque<Chunk_t> m_Saved;
  uint32_t m_nOffset = 0;  // into the first pending chunk
  uint32_t m_nPending = 0;
};

}  // namespace net
