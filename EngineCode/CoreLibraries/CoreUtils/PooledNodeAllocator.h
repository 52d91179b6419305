#pragma once
// A standard-container allocator that takes single nodes from a process-wide
// pool per node size, so that lists and maps that insert and erase every frame
// stop touching the heap after warm-up. Requests for more than one object go
// to the heap. Pools hand out nodes from blocks of 128 and never give a block
// back while they live; each pool has its own lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

struct NodePool_t {
  static constexpr uint32_t k_nNodesPerBlock = 128;

  NodePool_t(size_t nNodeSize, size_t nAlignment);
  ~NodePool_t();
  NodePool_t(const NodePool_t&) = delete;
  NodePool_t& operator=(const NodePool_t&) = delete;

  // A node, or null when no block can be had.
  void* Take();
  void Give(void* pNode);
  // The block that holds a node, or null.
  void* FindBlock(const void* pNode);

  uint32_t GetNumTaken() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_nTaken;
  }
  uint32_t GetNumBlocks() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_nBlocks;
  }

  // The process-wide pool for nodes of that size and alignment, made on first use.
  template <size_t Size, size_t Align>
  static NodePool_t& Get() {
    // Kept for the whole process: containers of static objects may free nodes at exit.
    static NodePool_t* s_pPool = new NodePool_t(Size, Align);
    return *s_pPool;
  }

 private:
  struct FreeNode_s {
    FreeNode_s* m_pNext;
  };

  size_t m_nAlignment;
  size_t m_nNodeSize;
  size_t m_nHeaderSize;  // the block's link word, padded to the node alignment
  void* m_pBlocks = nullptr;
  FreeNode_s* m_pFree = nullptr;
  uint32_t m_nTaken = 0;
  uint32_t m_nBlocks = 0;
  std::mutex m_Lock;
};

template <typename T>
class PooledNodeAllocator {
 public:
  using value_type = T;

  PooledNodeAllocator() noexcept = default;
  template <typename U>
  PooledNodeAllocator(const PooledNodeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1) {
      void* p = Pool().Take();
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }

  void deallocate(T* p, size_t n) noexcept {
    if (n == 1)
      Pool().Give(p);
    else
      ::operator delete(p, std::align_val_t(alignof(T)));
  }

  static NodePool_t& Pool() {
    constexpr size_t k_nSize = sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T);
    constexpr size_t k_nAlign = alignof(T) < alignof(void*) ? alignof(void*) : alignof(T);
    return NodePool_t::Get<k_nSize, k_nAlign>();
  }

  template <typename U>
  bool operator==(const PooledNodeAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const PooledNodeAllocator<U>&) const noexcept {
    return false;
  }
};
