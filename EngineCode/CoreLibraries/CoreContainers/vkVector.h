#pragma once
// vkVector_x: the engine's growable array. Holds no storage until the first
// reserve or insertion; m_nSize elements live at the front of a block of
// m_nCapacity. Storage is managed by two virtual operations (Reallocate,
// FreeStorage) so that one vector can be handed around as its base.
//
// Elements move by being constructed in the new place (from the old one) and
// destroyed in the old place. Allocation failure shows only as a false result
// or the end iterator, with the vector unchanged. Misuse (bad index or iterator,
// Back of an empty vector) is reported as an assertion; an operation that would
// change the vector is then refused, an element access ends the process since
// there is no element to hand out.
//
// N is the alignment asked for the storage in bytes (0 stands for 4); the block
// is never less aligned than the element type needs.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "CoreContainers/AlignedAlloc.h"
#include "CoreContainers/vkIterator.h"
#include "CoreDebug/Assert.h"

#define VK_VECTOR_SITE "CoreContainers\\vkVector"

template <class T, int N = 0>
class vkVector_x {
 public:
  using value_type = T;
  using iterator = vkIterator_x<T>;
  using const_iterator = vkIterator_x<const T>;

  static constexpr uint32_t k_nAlignment = (N == 0 ? 4u : uint32_t(N)) > alignof(T) ? (N == 0 ? 4u : uint32_t(N))
                                                                                    : uint32_t(alignof(T));

  vkVector_x() = default;
  // Reserves exactly nCapacity elements.
  explicit vkVector_x(uint32_t nCapacity) {
    T* pOld = nullptr;
    if (nCapacity) Reallocate(nCapacity, &pOld);
  }
  // A copy holds exactly the source's elements (empty when memory cannot be had).
  vkVector_x(const vkVector_x& o) { CopyFrom(o); }
  vkVector_x& operator=(const vkVector_x& o) {
    if (this != &o) {
      Clear(false);
      CopyFrom(o);
    }
    return *this;
  }
  // Frees the storage through this class's own FreeStorage.
  virtual ~vkVector_x() { Clear(true); }

  // Allocates a block of n elements; hands the old block back through o_pOldMem
  // and sets the capacity to n. Neither copies nor changes the size: the caller
  // moves the elements and then frees the old block with FreeStorage.
  virtual bool Reallocate(uint32_t n, T** o_pOldMem) {
    if (!vkCheckAt(o_pOldMem, "o_pOldMem", VK_VECTOR_SITE, 512)) return false;
    if (uint64_t(n) * sizeof(T) > UINT32_MAX) return false;
    T* pNew = static_cast<T*>(AlignedAlloc(uint32_t(n * sizeof(T)), k_nAlignment));
    if (pNew == nullptr) return false;
    *o_pOldMem = m_pData;
    m_pData = pNew;
    m_nCapacity = n;
    return true;
  }
  virtual void FreeStorage(T* pBlock) {
    if (pBlock) AlignedFree(pBlock, k_nAlignment);
  }

  // True at once when the capacity is at least n; otherwise reallocates to exactly n.
  bool Reserve(uint32_t n) { return ReserveImpl<false>(n); }
  // Inserts count copies of value before where (value may be an element of this
  // vector). Returns the first inserted element; end when count is 0, when where
  // is not an iterator of this vector or when memory cannot be had.
  iterator Insert(const_iterator where, uint32_t count, const T& value) {
    if (!vkCheckAt(IsIteratorValid(where), "IsIteratorValid( cWhere )", VK_VECTOR_SITE, 120)) return end();
    return InsertImpl<false>(where, count, value);
  }
  // True when the element was stored.
  // The insertion is made before end() is read: the two sides of != are unsequenced.
  bool PushBack(const T& value) {
    const iterator inserted = Insert(cend(), 1, value);
    return inserted != end();
  }
  // Removes the last element; reports and does nothing on an empty vector.
  void PopBack() {
    if (!vkCheckAt(m_nSize, "m_nSize", VK_VECTOR_SITE, 485)) return;
    --m_nSize;
    m_pData[m_nSize].~T();
  }
  // Removes the element at where (nothing at end); returns where.
  iterator Erase(const_iterator where) { return EraseImpl<false>(where); }
  // Destroys the elements in order; with bFreeStorage the block is released too.
  void Clear(bool bFreeStorage) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (uint32_t i = 0; i < m_nSize; ++i) m_pData[i].~T();
    }
    m_nSize = 0;
    if (bFreeStorage) {
      T* p = m_pData;
      m_pData = nullptr;
      m_nCapacity = 0;
      FreeStorage(p);
    }
  }
  // Grows with copies of fill (reserving exactly n when the capacity is short) or
  // shrinks by dropping elements from the end. False when memory cannot be had.
  bool Resize(uint32_t n, const T& fill = T()) { return ResizeImpl<false>(n, fill); }

  // Exchanges the storage (data, size, capacity) with o. Both vectors must free
  // storage the same way (the same class). Nothing happens when they share it.
  void Swap(vkVector_x& o) {
    if (m_pData == o.m_pData) return;
    std::swap(m_pData, o.m_pData);
    std::swap(m_nSize, o.m_nSize);
    std::swap(m_nCapacity, o.m_nCapacity);
  }

  T& operator[](uint32_t nIdx) {
    if (!vkCheckAt(nIdx < m_nSize, "nIdx < m_nSize", VK_VECTOR_SITE, 493)) std::abort();
    return m_pData[nIdx];
  }
  const T& operator[](uint32_t nIdx) const { return const_cast<vkVector_x&>(*this)[nIdx]; }
  T& Back() {
    if (!vkCheckAt(m_nSize, "m_nSize", VK_VECTOR_SITE, 479)) std::abort();
    return m_pData[m_nSize - 1];
  }
  const T& Back() const { return const_cast<vkVector_x&>(*this).Back(); }

  uint32_t Size() const { return m_nSize; }
  bool IsEmpty() const { return m_nSize == 0; }
  uint32_t Capacity() const { return m_nCapacity; }
  T* GetData() { return m_pData; }
  const T* GetData() const { return m_pData; }

  iterator begin() { return iterator(m_pData); }
  iterator end() { return iterator(m_pData + m_nSize); }
  const_iterator begin() const { return const_iterator(m_pData); }
  const_iterator end() const { return const_iterator(m_pData + m_nSize); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // True when it lies from begin to end inclusive, on an element boundary.
  bool IsIteratorValid(const_iterator it) const {
    uintptr_t p = reinterpret_cast<uintptr_t>(it.m_pData);
    uintptr_t b = reinterpret_cast<uintptr_t>(m_pData);
    uintptr_t e = b + uintptr_t(m_nSize) * sizeof(T);
    return p >= b && p <= e && (p - b) % sizeof(T) == 0;
  }

 protected:
  // Raw moves elements as bytes (plain-data vectors).
  template <bool Raw>
  static void MoveDown(T* dst, T* src, uint32_t n) {  // dst <= src, ascending
    if (n == 0) return;
    if constexpr (Raw) {
      memmove(static_cast<void*>(dst), src, size_t(n) * sizeof(T));
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        new (dst + i) T(std::move(src[i]));
        src[i].~T();
      }
    }
  }
  template <bool Raw>
  static void MoveUp(T* dst, T* src, uint32_t n) {  // dst > src, descending
    if (n == 0) return;
    if constexpr (Raw) {
      memmove(static_cast<void*>(dst), src, size_t(n) * sizeof(T));
    } else {
      for (uint32_t i = n; i-- > 0;) {
        new (dst + i) T(std::move(src[i]));
        src[i].~T();
      }
    }
  }

  template <bool Raw>
  bool ReserveImpl(uint32_t n) {
    if (m_nCapacity >= n) return true;
    T* pOld = nullptr;
    if (!Reallocate(n, &pOld)) return false;
    MoveDown<Raw>(m_pData, pOld, m_nSize);
    FreeStorage(pOld);
    return true;
  }

  template <bool Raw>
  iterator InsertImpl(const_iterator where, uint32_t count, const T& value) {
    if (count == 0) return end();
    uint32_t nIdx = where.m_pData ? uint32_t(where.m_pData - m_pData) : 0;
    uint64_t nNeeded = uint64_t(m_nSize) + count;
    if (m_nCapacity >= nNeeded) {
      T tmp(value);  // value may lie in the run that moves
      MoveUp<Raw>(m_pData + nIdx + count, m_pData + nIdx, m_nSize - nIdx);
      for (uint32_t i = 0; i < count; ++i) new (m_pData + nIdx + i) T(tmp);
      m_nSize += count;
      return iterator(m_pData + nIdx);
    }
    uint64_t nNew = uint64_t(m_nCapacity) * 2;
    if (nNew < nNeeded) nNew = nNeeded;
    if (nNew > UINT32_MAX) return end();
    T* pOld = nullptr;
    if (!Reallocate(uint32_t(nNew), &pOld)) return end();
    // The copies are made first, while a value inside the old block is still intact.
    for (uint32_t i = 0; i < count; ++i) new (m_pData + nIdx + i) T(value);
    MoveDown<Raw>(m_pData, pOld, nIdx);
    MoveDown<Raw>(m_pData + nIdx + count, pOld + nIdx, m_nSize - nIdx);
    FreeStorage(pOld);
    m_nSize += count;
    return iterator(m_pData + nIdx);
  }

  template <bool Raw>
  iterator EraseImpl(const_iterator where) {
    if (!vkCheckAt(IsIteratorValid(where), "IsIteratorValid( cWhere )", VK_VECTOR_SITE, 267)) return end();
    if (where == cend()) return end();
    uint32_t nIdx = uint32_t(where.m_pData - m_pData);
    m_pData[nIdx].~T();
    MoveDown<Raw>(m_pData + nIdx, m_pData + nIdx + 1, m_nSize - nIdx - 1);
    --m_nSize;
    return iterator(m_pData + nIdx);
  }

  template <bool Raw>
  bool ResizeImpl(uint32_t n, const T& fill) {
    if (n <= m_nSize) {
      if constexpr (!std::is_trivially_destructible_v<T>) {
        for (uint32_t i = n; i < m_nSize; ++i) m_pData[i].~T();
      }
      m_nSize = n;
      return true;
    }
    T tmp(fill);  // fill may be an element of this vector
    if (!ReserveImpl<Raw>(n)) return false;
    for (uint32_t i = m_nSize; i < n; ++i) new (m_pData + i) T(tmp);
    m_nSize = n;
    return true;
  }

  void CopyFrom(const vkVector_x& o) {
    if (o.m_nSize == 0 || !Reserve(o.m_nSize)) return;
    for (uint32_t i = 0; i < o.m_nSize; ++i) new (m_pData + i) T(o.m_pData[i]);
    m_nSize = o.m_nSize;
  }

  T* m_pData = nullptr;
  uint32_t m_nSize = 0;
  uint32_t m_nCapacity = 0;
};

// vkPODVector_x: a vkVector_x of plain-data elements, moved as raw bytes.
template <class T, int N = 0>
class vkPODVector_x : public vkVector_x<T, N> {
  static_assert(std::is_trivially_copyable_v<T>, "vkPODVector_x holds plain data only");
  using Base = vkVector_x<T, N>;

 public:
  using typename Base::const_iterator;
  using typename Base::iterator;

  vkPODVector_x() = default;
  explicit vkPODVector_x(uint32_t nCapacity) : Base(nCapacity) {}

  bool Reserve(uint32_t n) { return this->template ReserveImpl<true>(n); }
  iterator Insert(const_iterator where, uint32_t count, const T& value) {
    if (!vkCheckAt(this->IsIteratorValid(where), "this->IsIteratorValid( cWhere )", "CoreContainers\\vkPODVector", 35))
      return this->end();
    return this->template InsertImpl<true>(where, count, value);
  }
  bool PushBack(const T& value) {
    const iterator inserted = Insert(this->cend(), 1, value);
    return inserted != this->end();
  }
  iterator Erase(const_iterator where) { return this->template EraseImpl<true>(where); }
  bool Resize(uint32_t n, const T& fill = T()) { return this->template ResizeImpl<true>(n, fill); }
  // Resize that leaves the elements past the old size unwritten: the caller
  // writes each before it reads it. False, with the vector unchanged, when
  // memory cannot be had.
  bool ResizeForOverwrite(uint32_t n) {
    if (!Reserve(n)) return false;
    this->m_nSize = n;
    return true;
  }
};

// vkPointerVector_x: a vector of owned pointers (T is a pointer type). Clear
// deletes the elements; the destructor frees the storage only, so an owner
// clears it before it goes.
template <class T, int N = 0>
class vkPointerVector_x : public vkPODVector_x<T, N> {
  static_assert(std::is_pointer_v<T>, "vkPointerVector_x holds pointers");

 public:
  vkPointerVector_x() = default;
  explicit vkPointerVector_x(uint32_t nCapacity) : vkPODVector_x<T, N>(nCapacity) {}
  // Owned pointers are not copied.
  vkPointerVector_x(const vkPointerVector_x&) = delete;
  vkPointerVector_x& operator=(const vkPointerVector_x&) = delete;

  // Deletes every element in order, sets the size to 0 and frees the storage when asked.
  void Clear(bool bFreeStorage) {
    for (uint32_t i = 0; i < this->m_nSize; ++i) delete this->m_pData[i];
    vkVector_x<T, N>::Clear(bFreeStorage);
  }
};
