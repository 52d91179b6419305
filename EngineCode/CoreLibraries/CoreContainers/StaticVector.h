#pragma once
// StaticVector: a fixed-capacity vector stored in place, never on the heap:
// m_Size followed by room for Capacity elements. Can be a constant-initialised
// static. Operations past the capacity or the size are reported as assertions
// and refused; element access with a bad index ends the process, since there is
// no element to hand out.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "CoreDebug/Assert.h"

#define VK_STATICVECTOR_SITE "CoreContainers\\StaticVector"

template <class T, uint32_t Capacity>
class StaticVector {
 public:
  constexpr StaticVector() : m_Size(0), m_Unused(0) {}
  StaticVector(const StaticVector& o) : m_Size(0), m_Unused(0) { Assign(o.begin(), o.m_Size); }
  StaticVector& operator=(const StaticVector& o) {
    if (this != &o) Assign(o.begin(), o.m_Size);
    return *this;
  }
  ~StaticVector() { Clear(); }

  T& operator[](uint32_t idx) {
    if (!vkCheckAt(idx < m_Size, "idx < m_Size", VK_STATICVECTOR_SITE, 99)) std::abort();
    return Data()[idx];
  }
  const T& operator[](uint32_t idx) const { return const_cast<StaticVector&>(*this)[idx]; }

  // Stores value at the new last place; false (and reported) when full.
  bool PushBack(const T& value) {
    if (!vkCheckAt(m_Size < Capacity, "m_Size < Capacity", VK_STATICVECTOR_SITE, 128)) return false;
    new (Data() + m_Size) T(value);
    ++m_Size;
    return true;
  }
  // Removes the element at elIdx, moving every later element one place down.
  void RemoveAt(uint32_t elIdx) {
    if (!vkCheckAt(elIdx < m_Size, "elIdx < m_Size", VK_STATICVECTOR_SITE, 143)) return;
    T* p = Data();
    for (uint32_t i = elIdx; i + 1 < m_Size; ++i) p[i] = std::move(p[i + 1]);
    --m_Size;
    p[m_Size].~T();
  }
  // Removes the last element; reported from the element-access site when empty.
  void PopBack() {
    if (!vkCheckAt(m_Size > 0, "idx < m_Size", VK_STATICVECTOR_SITE, 99)) return;
    --m_Size;
    Data()[m_Size].~T();
  }
  // Replaces the contents by a run of size elements; refused when it does not fit.
  bool Assign(const T* p, uint32_t size) {
    if (!vkCheckAt(size <= Capacity, "size <= Capacity", VK_STATICVECTOR_SITE, 163)) return false;
    Clear();
    for (uint32_t i = 0; i < size; ++i) new (Data() + i) T(p[i]);
    m_Size = size;
    return true;
  }
  void Clear() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (uint32_t i = 0; i < m_Size; ++i) Data()[i].~T();
    }
    m_Size = 0;
  }

  uint32_t Size() const { return m_Size; }
  bool IsEmpty() const { return m_Size == 0; }
  static constexpr uint32_t GetCapacity() { return Capacity; }
  T* begin() { return Data(); }
  T* end() { return Data() + m_Size; }
  const T* begin() const { return Data(); }
  const T* end() const { return Data() + m_Size; }
  T& Back() { return (*this)[m_Size - 1]; }

 private:
  T* Data() { return m_Items; }
  const T* Data() const { return m_Items; }

  uint32_t m_Size;
  union {  // elements are constructed and destroyed one by one
    char m_Unused;
    T m_Items[Capacity];
  };
};
