#pragma once
// Checked iterator of the engine vectors: one element pointer. Dereference,
// member access, stepping and advancing assert that the pointer is set; plus,
// minus, difference and comparisons do not check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "CoreDebug/Assert.h"

#define VK_ITERATOR_SITE "CoreContainers\\vkIterator"

template <class T>
class vkIterator_x {
 public:
  using value_type = std::remove_const_t<T>;
  using difference_type = ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  vkIterator_x() = default;
  explicit vkIterator_x(T* p) : m_pData(p) {}
  // A mutable iterator converts to a const one.
  template <class U, class = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
  vkIterator_x(const vkIterator_x<U>& o) : m_pData(o.m_pData) {}

  // There is no element behind a null iterator: the report is followed by an abort.
  T& operator*() const {
    if (!vkCheckAt(m_pData, "m_pData", VK_ITERATOR_SITE, 24)) std::abort();
    return *m_pData;
  }
  T* operator->() const {
    vkCheckAt(m_pData, "m_pData", VK_ITERATOR_SITE, 25);
    return m_pData;
  }
  // Stepping a null iterator reports and leaves it null.
  vkIterator_x& operator++() {
    if (vkCheckAt(m_pData, "m_pData", VK_ITERATOR_SITE, 29)) ++m_pData;
    return *this;
  }
  vkIterator_x operator++(int) {
    vkIterator_x r = *this;
    ++*this;
    return r;
  }
  vkIterator_x& operator--() {
    if (vkCheckAt(m_pData, "m_pData", VK_ITERATOR_SITE, 36)) --m_pData;
    return *this;
  }
  vkIterator_x operator--(int) {
    vkIterator_x r = *this;
    --*this;
    return r;
  }
  vkIterator_x& operator+=(ptrdiff_t n) {
    if (vkCheckAt(m_pData, "m_pData", VK_ITERATOR_SITE, 59)) m_pData += n;
    return *this;
  }
  vkIterator_x& operator-=(ptrdiff_t n) { return *this += -n; }
  vkIterator_x operator+(ptrdiff_t n) const { return vkIterator_x(m_pData + n); }
  vkIterator_x operator-(ptrdiff_t n) const { return vkIterator_x(m_pData - n); }
  ptrdiff_t operator-(const vkIterator_x& o) const { return m_pData - o.m_pData; }
  T& operator[](ptrdiff_t n) const { return *(*this + n); }

  bool operator==(const vkIterator_x& o) const { return m_pData == o.m_pData; }
  bool operator!=(const vkIterator_x& o) const { return m_pData != o.m_pData; }
  bool operator<(const vkIterator_x& o) const { return m_pData < o.m_pData; }

  T* m_pData = nullptr;
};
