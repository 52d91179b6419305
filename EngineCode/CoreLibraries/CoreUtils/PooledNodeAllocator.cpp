/*
 * Carves heap blocks into equal nodes and keeps the free ones on a list threaded through the nodes
 * themselves. Take pops the head and adds a block when the list is empty; Give pushes a node back,
 * so the last one returned is the next one taken. The first word of a block links to the block
 * made before it, the chain that FindBlock searches and the destructor frees.
 */
#include "CoreUtils/PooledNodeAllocator.h"

#include <cstdlib>

#include "CoreMemoryManager/MemoryTracking.h"

// Both sizes are rounded up to a multiple of the alignment. With an alignment of 16, a 20-byte
// node takes 35 / 16 * 16 = 32 bytes and an 8-byte link word a 16-byte header.
NodePool_t::NodePool_t(size_t nNodeSize, size_t nAlignment)
    : m_nAlignment(nAlignment),
      m_nNodeSize((nNodeSize + nAlignment - 1) / nAlignment * nAlignment),
      m_nHeaderSize((sizeof(void*) + nAlignment - 1) / nAlignment * nAlignment) {}

NodePool_t::~NodePool_t() {
  std::lock_guard<std::mutex> lock(m_Lock);
  while (m_pBlocks != nullptr) {
    // The link lies inside the block, so it must be read before the block is freed.
    void* pNext = *static_cast<void**>(m_pBlocks);
    std::free(m_pBlocks);
    m_pBlocks = pNext;
  }
}

void* NodePool_t::Take() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_pFree == nullptr) {
    size_t nAlignment = m_nAlignment;
    size_t nBytes = m_nHeaderSize + m_nNodeSize * k_nNodesPerBlock;
    nBytes = (nBytes + nAlignment - 1) / nAlignment * nAlignment;
    void* pBlock = std::aligned_alloc(nAlignment, nBytes);
    if (pBlock == nullptr) return nullptr;
    uint8_t* pNodes = static_cast<uint8_t*>(pBlock) + m_nHeaderSize;
    // Pushing from the last node down leaves node 0 at the head, so a new block is handed out in
    // rising address order.
    for (uint32_t i = k_nNodesPerBlock; i-- > 0;) {
      FreeNode_s* pNode = reinterpret_cast<FreeNode_s*>(pNodes + i * m_nNodeSize);
      pNode->m_pNext = m_pFree;
      m_pFree = pNode;
    }
    *static_cast<void**>(pBlock) = m_pBlocks;
    m_pBlocks = pBlock;
    ++m_nBlocks;
  }
  FreeNode_s* pNode = m_pFree;
  m_pFree = pNode->m_pNext;
  ++m_nTaken;
  MemoryManager_n::TrackPoolAllocation(pNode, this, static_cast<uint32_t>(m_nNodeSize));
  return pNode;
}

void NodePool_t::Give(void* pNode) {
  if (pNode == nullptr) return;
  std::lock_guard<std::mutex> lock(m_Lock);
  // Runs before the free-list link overwrites the node's first bytes.
  MemoryManager_n::TrackPoolFree(pNode, this, static_cast<uint32_t>(m_nNodeSize));
  FreeNode_s* p = static_cast<FreeNode_s*>(pNode);
  p->m_pNext = m_pFree;
  m_pFree = p;
  --m_nTaken;
}

void* NodePool_t::FindBlock(const void* pNode) {
  std::lock_guard<std::mutex> lock(m_Lock);
  const uint8_t* p = static_cast<const uint8_t*>(pNode);
  for (void* pBlock = m_pBlocks; pBlock != nullptr; pBlock = *static_cast<void**>(pBlock)) {
    const uint8_t* pFirst = static_cast<const uint8_t*>(pBlock) + m_nHeaderSize;
    // An address inside a node matches as well as its start; one in the block's header does not.
    if (p >= pFirst && p < pFirst + m_nNodeSize * k_nNodesPerBlock) return pBlock;
  }
  return nullptr;
}
