/*
 * Keeps a byte queue in linked fixed-size buffers that several chains can share by count. Append
 * fills the tail and links further buffers, Consume empties the head and releases each buffer it
 * uses up, and the last release puts a buffer on the free queue for AllocateBuffer to hand out
 * again. Two rules carry the rest: every buffer before the tail is filled to its end, and a chain
 * with no unread bytes has a null head and tail. Chains that share buffers end in the same tail,
 * because a chain copies its bytes before it appends to a shared one.
 */
#include "CoreIO/BinaryStream/BinaryStreamData.h"

#include <tbb/concurrent_queue.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/MemoryPool.h"

namespace {
using Buffer = BinaryStreamData::Buffer;
// The pool's element size follows this layout.
static_assert(sizeof(Buffer) == 272, "BinaryStreamData::Buffer pool element size");

// Statistics only: no other data is ordered by these counters, so relaxed access is enough.
// Buffers waiting in the free queue still count as taken.
std::atomic<int32_t> s_nObjectCount{0};
std::atomic<int32_t> s_nBufferCount{0};

// Kept for the life of the process: chains may be released during static destruction.
tbb::concurrent_queue<Buffer*>& FreeQueue() {
  static auto* queue = new tbb::concurrent_queue<Buffer*>;
  return *queue;
}

void ReleaseBuffer(Buffer* buffer) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  // Acquire-release order makes the other holders' use of the buffer finish before it is recycled.
  if (buffer->m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) BinaryStreamData::FreeBuffer(buffer);
}
}  // namespace

// ---- Iterator ----------------------------------------------------------------

BinaryStreamData::ConstIterator& BinaryStreamData::ConstIterator::operator++() {
  // The count is tested before the link is followed, so stepping past the last byte gives the end
  // iterator even when that byte fills its buffer exactly.
  if (--m_nLeft == 0) {
    m_pBuffer = nullptr;
    m_nOffset = 0;
  } else if (++m_nOffset == k_BufferDataSize) {
    m_pBuffer = m_pBuffer->m_pNext;
    m_nOffset = 0;
  }
  return *this;
}

BinaryStreamData::ConstIterator BinaryStreamData::begin() const {
  ConstIterator it;
  // An empty chain gives a default iterator, which equals end() because only m_nLeft is compared.
  if (m_nSize) {
    it.m_pBuffer = m_pHead;
    it.m_nOffset = m_nHeadOffset;
    it.m_nLeft = m_nSize;
  }
  return it;
}

// ---- Buffers -----------------------------------------------------------------

Buffer* BinaryStreamData::AllocateBuffer() {
  Buffer* buffer = nullptr;
  if (FreeQueue().try_pop(buffer)) {
    vkAssertMsg(buffer != nullptr, "buffer != NULL");
  }
  if (buffer == nullptr) {
    void* memory = AllocateFromSystemPool(e_SystemPool_BinaryStreamBuffer, sizeof(Buffer));
    if (memory == nullptr) return nullptr;
    buffer = new (memory) Buffer();
    s_nBufferCount.fetch_add(1, std::memory_order_relaxed);
  }
  // A recycled buffer still carries its old link and bytes. The bytes can stay, since readers stop
  // at the tail's fill mark.
  buffer->m_pNext = nullptr;
  buffer->m_nRefCount.store(1, std::memory_order_relaxed);
  return buffer;
}

void BinaryStreamData::FreeBuffer(Buffer* buffer) { FreeQueue().push(buffer); }

void BinaryStreamData::ReleaseFreeBuffers() {
  Buffer* buffer;
  // Buffers still held by a chain are not in the queue; they enter it when their last holder
  // releases them.
  while (FreeQueue().try_pop(buffer)) {
    if (buffer == nullptr) continue;
    buffer->~Buffer();
    FreeToSystemPool(e_SystemPool_BinaryStreamBuffer, buffer);
    s_nBufferCount.fetch_sub(1, std::memory_order_relaxed);
  }
}

int32_t BinaryStreamData::GetObjectCount() { return s_nObjectCount.load(std::memory_order_relaxed); }
int32_t BinaryStreamData::GetBufferCount() { return s_nBufferCount.load(std::memory_order_relaxed); }

// ---- Chain -------------------------------------------------------------------

BinaryStreamData::BinaryStreamData() { s_nObjectCount.fetch_add(1, std::memory_order_relaxed); }

BinaryStreamData::BinaryStreamData(const void* data, uint32_t count) : BinaryStreamData() { Append(data, count); }

BinaryStreamData::BinaryStreamData(const BinaryStreamData& other)
    : m_pHead(other.m_pHead),
      m_pTail(other.m_pTail),
      m_nHeadOffset(other.m_nHeadOffset),
      m_nTailFill(other.m_nTailFill),
      m_nSize(other.m_nSize) {
  s_nObjectCount.fetch_add(1, std::memory_order_relaxed);
  // The other chain's own hold keeps these buffers alive meanwhile, so the increments need no
  // ordering.
  for (Buffer* b = m_pHead; b; b = b == m_pTail ? nullptr : b->m_pNext) {
    b->m_nRefCount.fetch_add(1, std::memory_order_relaxed);
  }
}

BinaryStreamData::~BinaryStreamData() {
  ReleaseChain();
  s_nObjectCount.fetch_sub(1, std::memory_order_relaxed);
}

void BinaryStreamData::ReleaseChain() {
  Buffer* b = m_pHead;
  while (b) {
    // Read the link first: the buffer may be reused by another thread once released.
    Buffer* next = b == m_pTail ? nullptr : b->m_pNext;
    ReleaseBuffer(b);
    b = next;
  }
  m_pHead = m_pTail = nullptr;
  m_nHeadOffset = m_nTailFill = m_nSize = 0;
}

void BinaryStreamData::Assign(const BinaryStreamData& other) {
  if (&other == this) return;
  // With no tail left, MakeTailPrivate returns at once inside Append and does not come back here.
  ReleaseChain();
  // The copy is packed from offset 0: 56 unread bytes in one buffer and 44 in the next become a
  // single buffer of 100. If a buffer cannot be had, the copy stays short, which shows only in its
  // size.
  for (const Buffer* b = other.m_pHead; b; b = b == other.m_pTail ? nullptr : b->m_pNext) {
    uint32_t start;
    const uint32_t n = other.UnreadIn(b, &start);
    if (!Append(b->m_aData + start, n)) return;
  }
}

uint32_t BinaryStreamData::UnreadIn(const Buffer* buffer, uint32_t* pStart) const {
  // Head and tail can be the same buffer: with a head offset of 10 and a tail fill of 30 it holds
  // 20 unread bytes.
  const uint32_t start = buffer == m_pHead ? m_nHeadOffset : 0;
  const uint32_t end = buffer == m_pTail ? m_nTailFill : k_BufferDataSize;
  *pStart = start;
  return end - start;
}

bool BinaryStreamData::MakeTailPrivate() {
  // Testing the tail is enough, because a chain that shares any buffer with this one also holds
  // this tail. The acquire load pairs with the release in ReleaseBuffer, so a former sharer has
  // finished reading before the tail is written.
  if (m_pTail == nullptr || m_pTail->m_nRefCount.load(std::memory_order_acquire) == 1) return true;
  BinaryStreamData own;
  own.Assign(*this);
  // A size mismatch means the copy ran out of buffers; this chain is still untouched, so the
  // append fails without losing bytes.
  if (own.m_nSize != m_nSize) return false;
  ReleaseChain();
  std::swap(m_pHead, own.m_pHead);
  std::swap(m_pTail, own.m_pTail);
  std::swap(m_nHeadOffset, own.m_nHeadOffset);
  std::swap(m_nTailFill, own.m_nTailFill);
  std::swap(m_nSize, own.m_nSize);
  return true;
}

bool BinaryStreamData::Append(const void* data, uint32_t count) {
  if (count == 0) return true;
  if (!MakeTailPrivate()) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // With the tail filled to 200, 100 more bytes put 56 here and 44 in a new buffer.
  if (m_pTail && m_nTailFill < k_BufferDataSize) {
    const uint32_t n = std::min(count, k_BufferDataSize - m_nTailFill);
    memcpy(m_pTail->m_aData + m_nTailFill, p, n);
    m_nTailFill += n;
    m_nSize += n;
    p += n;
    count -= n;
  }
  while (count) {
    Buffer* buffer = AllocateBuffer();
    if (buffer == nullptr) return false;
    if (m_pTail) {
      m_pTail->m_pNext = buffer;
    } else {
      m_pHead = buffer;
      m_nHeadOffset = 0;
    }
    // The former tail is full by now, since bytes are left over only once it has been filled up.
    m_pTail = buffer;
    const uint32_t n = std::min(count, k_BufferDataSize);
    memcpy(buffer->m_aData, p, n);
    m_nTailFill = n;
    m_nSize += n;
    p += n;
    count -= n;
  }
  return true;
}

uint32_t BinaryStreamData::Consume(void* dest, uint32_t count) {
  uint8_t* out = static_cast<uint8_t*>(dest);
  uint32_t taken = 0;
  while (taken < count && m_pHead) {
    const bool last = m_pHead == m_pTail;
    const uint32_t end = last ? m_nTailFill : k_BufferDataSize;
    // A held head has at least one unread byte, so n is above zero and each pass makes progress.
    const uint32_t n = std::min(count - taken, end - m_nHeadOffset);
    if (out) memcpy(out + taken, m_pHead->m_aData + m_nHeadOffset, n);
    m_nHeadOffset += n;
    taken += n;
    // A drained tail is released even if it was only partly filled, so the next append starts a
    // new buffer.
    if (m_nHeadOffset == end) {
      Buffer* used = m_pHead;
      m_pHead = last ? nullptr : used->m_pNext;
      m_nHeadOffset = 0;
      if (last) {
        m_pTail = nullptr;
        m_nTailFill = 0;
      }
      ReleaseBuffer(used);
    }
  }
  m_nSize -= taken;
  return taken;
}

uint32_t BinaryStreamData::Peek(void* dest, uint32_t count) const {
  uint8_t* out = static_cast<uint8_t*>(dest);
  uint32_t copied = 0;
  for (const Buffer* b = m_pHead; b && copied < count; b = b == m_pTail ? nullptr : b->m_pNext) {
    uint32_t start;
    const uint32_t n = std::min(count - copied, UnreadIn(b, &start));
    memcpy(out + copied, b->m_aData + start, n);
    copied += n;
  }
  return copied;
}

uint32_t BinaryStreamData::MoveTo(BinaryStreamData& other, uint32_t count) {
  uint8_t block[k_MoveBlockSize];
  uint32_t moved = 0;
  while (moved < count) {
    // Bytes are copied, not relinked, as a partly filled tail must not end up in the middle of a
    // chain. A move of 9000 goes as 4096, 4096 and 808.
    const uint32_t want = std::min(count - moved, k_MoveBlockSize);
    const uint32_t got = Consume(block, want);
    if (got && !other.Append(block, got)) break;
    moved += got;
    if (got < want) break;
  }
  return moved;
}

bool BinaryStreamData::GetSegments(Segment_t* segments, uint32_t capacity, uint32_t* pCount) const {
  uint32_t used = 0;
  for (const Buffer* b = m_pHead; b; b = b == m_pTail ? nullptr : b->m_pNext) {
    // Tested only when another buffer remains, so a chain of exactly `capacity` buffers succeeds.
    if (used == capacity) {
      if (pCount) *pCount = used;
      return false;
    }
    uint32_t start;
    segments[used].m_nLength = UnreadIn(b, &start);
    segments[used].m_pData = b->m_aData + start;
    ++used;
  }
  if (pCount) *pCount = used;
  return true;
}

uint32_t BinaryStreamData::Find(const std::string& bytes) const {
  if (bytes.empty()) return 0;
  // The iterator crosses buffer boundaries, so a match may span two buffers.
  const ConstIterator it = std::search(begin(), end(), bytes.begin(), bytes.end(),
                                       [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  if (it == end()) return 0;
  // With 10 unread bytes and a 2-byte match at index 2, m_nLeft is 8 and the result 10 - 8 + 2 =
  // 4, the count to consume to get past the match.
  return m_nSize - it.m_nLeft + static_cast<uint32_t>(bytes.size());
}

void BinaryStreamData::CopyToVector(std::vector<uint8_t>* pcVector) const {
  vkAssertMsg(pcVector != nullptr, "pcVector != NULL");
  if (pcVector == nullptr) return;
  pcVector->resize(m_nSize);
  // For an empty chain Peek copies nothing, so a null data() is not touched.
  Peek(pcVector->data(), m_nSize);
}

void BinaryStreamData::CopyToString(std::string* pcString) const {
  vkAssertMsg(pcString != nullptr, "pcString != NULL");
  if (pcString == nullptr) return;
  pcString->resize(m_nSize);
  Peek(pcString->data(), m_nSize);
}
