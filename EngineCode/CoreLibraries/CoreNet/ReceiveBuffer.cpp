/*
 * Queues received bytes as a run of chunks and hands them out by copy, stream, search or iterator.
 * ChunkAt gives one view of saved and current chunks, so CopyOut, Extract and the iterator need
 * not tell them apart. Read is the one place that consumes: Extract copies first and then calls it
 * with no destination. KeepRemainder turns the borrowed current chunk into a saved one and leaves
 * the pending count as it is.
 */
#include "CoreNet/ReceiveBuffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace net {

// Saved chunks are owned here; the current chunk is borrowed and is not freed.
ReceiveBuffer::~ReceiveBuffer() {
  for (Chunk_t& chunk : m_Saved) delete[] chunk.m_pData;
}

const uint8_t* ReceiveBuffer::ChunkAt(size_t i, uint32_t* pSize, uint32_t* pStart) const {
  const bool first = i == 0;
  if (i < m_Saved.size()) {
    *pSize = m_Saved[i].m_nSize;
    *pStart = first ? m_nOffset : 0;
    return m_Saved[i].m_pData;
  }
  if (i > m_Saved.size() || !m_pCurrent) return nullptr;
  *pSize = m_nCurrentSize;
  *pStart = first ? m_nOffset : 0;
  return m_pCurrent;
}

void ReceiveBuffer::Append(const uint8_t* data, uint32_t n) {
  if (m_pCurrent) KeepRemainder();
  m_pCurrent = data;
  m_nCurrentSize = n;
  m_nPending += n;
}

uint32_t ReceiveBuffer::CopyOut(void* dest, uint32_t n) const {
  n = std::min(n, m_nPending);
  uint8_t* out = static_cast<uint8_t*>(dest);
  uint32_t copied = 0;
  for (size_t i = 0; copied < n; ++i) {
    uint32_t size, start;
    const uint8_t* data = ChunkAt(i, &size, &start);
    if (!data) break;
    const uint32_t take = std::min(size - start, n - copied);
    if (out) memcpy(out + copied, data + start, take);
    copied += take;
  }
  return copied;
}

uint32_t ReceiveBuffer::Read(void* dest, uint32_t n) {
  n = CopyOut(dest, n);
  uint32_t left = n;
  // With saved chunks of 4 and 5 bytes and the offset at 2, reading 4 takes 2 bytes, frees the
  // first chunk, sets the offset to 0, then takes 2 more and leaves the offset at 2.
  while (left > 0 && !m_Saved.empty()) {
    Chunk_t& chunk = m_Saved.front();
    const uint32_t take = std::min(chunk.m_nSize - m_nOffset, left);
    left -= take;
    m_nOffset += take;
    if (m_nOffset == chunk.m_nSize) {
      delete[] chunk.m_pData;
      m_Saved.pop_front();
      m_nOffset = 0;
    }
  }
  m_nOffset += left;  // into the current chunk
  m_nPending -= n;
  if (m_nPending == 0) {
    m_nOffset = 0;
    m_pCurrent = nullptr;
    m_nCurrentSize = 0;
  }
  return n;
}

BinaryStream ReceiveBuffer::Extract(uint32_t n) {
  n = std::min(n, m_nPending);
  BinaryStream stream;
  for (size_t i = 0, written = 0; written < n; ++i) {
    uint32_t size, start;
    const uint8_t* data = ChunkAt(i, &size, &start);
    if (!data) break;
    const uint32_t take = std::min<uint32_t>(size - start, uint32_t(n - written));
    stream.Write(data + start, take);
    written += take;
  }
  Read(nullptr, n);
  return stream;
}

uint32_t ReceiveBuffer::Find(const void* bytes, uint32_t count, uint32_t start) const {
  if (count == 0 || m_nPending < count) return 0;
  // Flattened so that a match lying across two chunks is found.
  std::vector<uint8_t> flat(m_nPending);
  CopyOut(flat.data(), m_nPending);
  const uint8_t* needle = static_cast<const uint8_t*>(bytes);
  // The position is 64-bit, so that a large start plus count cannot wrap past the size check.
  for (uint64_t at = start; at + count <= flat.size(); ++at)
    if (memcmp(flat.data() + at, needle, count) == 0) return uint32_t(at + count);
  return 0;
}

void ReceiveBuffer::KeepRemainder() {
  if (!m_pCurrent) return;
  const bool nothingSaved = m_Saved.empty();
  const uint32_t from = nothingSaved ? m_nOffset : 0;
  const uint32_t size = m_nCurrentSize - from;
  if (size > 0) {
    uint8_t* copy = new uint8_t[size];
    memcpy(copy, m_pCurrent + from, size);
    m_Saved.push_back({copy, size});
  }
  if (nothingSaved) m_nOffset = 0;  // the copy starts at the old offset
  m_pCurrent = nullptr;
  m_nCurrentSize = 0;
}

ReceiveBuffer::ConstIterator ReceiveBuffer::begin() const {
  ConstIterator it;
  it.m_pOwner = this;
  it.m_nLeft = m_nPending;
  it.m_nChunk = 0;
  it.m_pData = ChunkAt(0, &it.m_nSize, &it.m_nAt);
  it.Settle();
  return it;
}

void ReceiveBuffer::ConstIterator::Settle() {
  // Moves on from a used-up chunk; the check of m_nLeft stops it at the end, before ChunkAt is
  // asked for a chunk that does not exist.
  while (m_nLeft > 0 && m_nAt >= m_nSize) {
    ++m_nChunk;
    m_pData = m_pOwner->ChunkAt(m_nChunk, &m_nSize, &m_nAt);
  }
}

ReceiveBuffer::ConstIterator& ReceiveBuffer::ConstIterator::operator++() {
  ++m_nAt;
  --m_nLeft;
  Settle();
  return *this;
}

}  // namespace net
