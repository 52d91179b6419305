#pragma once
// A byte queue over a chain of fixed 256-byte buffers: bytes are appended at the
// tail and consumed from the head. Copying a chain shares its buffers by count
// (no byte is copied); a buffer is written only while exactly one chain holds it,
// so appending to a chain whose tail is shared first gives the chain buffers of
// its own. Buffers come from the "BinaryStreamData::Buffer" pool and are
// recycled through a process-wide lock-free free queue; they go back to the pool
// only in ReleaseFreeBuffers.
//
// A chain is used by one thread at a time; chains sharing buffers may live on
// different threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

class BinaryStreamData {
 public:
  static constexpr uint32_t k_BufferDataSize = 256;
  static constexpr uint32_t k_MoveBlockSize = 4096;

  struct Buffer {
    Buffer* m_pNext;
    std::atomic<uint32_t> m_nRefCount;  // chains that hold the buffer
    uint8_t m_aData[k_BufferDataSize];
  };

  // One piece of the unread bytes, in place.
  struct Segment_t {
    uint32_t m_nLength;
    const uint8_t* m_pData;
  };

  // Walks the unread bytes across buffer boundaries; stale after any change to the chain.
  class ConstIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint8_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint8_t*;
    using reference = const uint8_t&;

    ConstIterator() = default;
    reference operator*() const { return m_pBuffer->m_aData[m_nOffset]; }
    ConstIterator& operator++();
    ConstIterator operator++(int) {
      ConstIterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const ConstIterator& other) const { return m_nLeft == other.m_nLeft; }
    bool operator!=(const ConstIterator& other) const { return m_nLeft != other.m_nLeft; }

   private:
    friend class BinaryStreamData;
    const Buffer* m_pBuffer = nullptr;
    uint32_t m_nOffset = 0;
    uint32_t m_nLeft = 0;  // unread bytes from here on
  };

  BinaryStreamData();
  BinaryStreamData(const void* data, uint32_t count);
  // Shares the other's chain.
  BinaryStreamData(const BinaryStreamData& other);
  ~BinaryStreamData();
  // Deep: this chain gets buffers of its own with a copy of the other's unread bytes.
  BinaryStreamData& operator=(const BinaryStreamData& other) {
    Assign(other);
    return *this;
  }
  void Assign(const BinaryStreamData& other);

  // False only when no buffer could be had; the bytes appended until then stay and count.
  bool Append(const void* data, uint32_t count);
  // Takes up to `count` bytes from the front, copied to `dest` when given; the count taken.
  uint32_t Consume(void* dest, uint32_t count);
  uint32_t Skip(uint32_t count) { return Consume(nullptr, count); }
  // Copies up to `count` unread bytes without consuming them; the count copied.
  uint32_t Peek(void* dest, uint32_t count) const;
  // Consumes up to `count` bytes into `other` in pieces of at most 4096; the count moved.
  uint32_t MoveTo(BinaryStreamData& other, uint32_t count);
  uint32_t GetSize() const { return m_nSize; }
  // One segment per buffer; false when `capacity` segments are too few. `pCount`
  // receives the number of segments filled.
  bool GetSegments(Segment_t* segments, uint32_t capacity, uint32_t* pCount = nullptr) const;
  // Unread bytes up to and including the first occurrence of `bytes`; 0 when absent or empty.
  uint32_t Find(const std::string& bytes) const;
  // Replace the target's contents by all unread bytes, consuming nothing.
  void CopyToVector(std::vector<uint8_t>* pcVector) const;
  void CopyToString(std::string* pcString) const;

  ConstIterator begin() const;
  ConstIterator end() const { return ConstIterator(); }

  // A buffer with count 1 and no successor, from the free queue or else the pool; null
  // when the pool has no memory.
  static Buffer* AllocateBuffer();
  static void FreeBuffer(Buffer* buffer);
  // Returns every queued free buffer to the pool (at network shutdown).
  static void ReleaseFreeBuffers();
  // Chains alive and buffers taken from the pool and not given back.
  static int32_t GetObjectCount();
  static int32_t GetBufferCount();

 protected:
  // Leaves the chain empty.
  void ReleaseChain();

  Buffer* m_pHead = nullptr;
  Buffer* m_pTail = nullptr;
  uint32_t m_nHeadOffset = 0;
  uint32_t m_nTailFill = 0;
  uint32_t m_nSize = 0;

 private:
  // Gives this chain buffers of its own when its tail is held by another chain too.
  bool MakeTailPrivate();
  // Unread bytes of `buffer` and where they start.
  uint32_t UnreadIn(const Buffer* buffer, uint32_t* pStart) const;
};
