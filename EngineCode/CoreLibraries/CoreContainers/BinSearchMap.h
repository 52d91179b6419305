#pragma once
// BinSearchMap: a vkVector_x of key-value pairs kept sorted by ascending key,
// keys unique; look-ups are binary searches. K needs operator<.

#include "CoreContainers/vkVector.h"

template <class K, class V>
struct BinSearchMapKeyValue {
  K m_Key;
  V m_Value;
};

template <class K, class V, int N = 0>
class BinSearchMap : public vkVector_x<BinSearchMapKeyValue<K, V>, N> {
  using Base = vkVector_x<BinSearchMapKeyValue<K, V>, N>;

 public:
  using typename Base::const_iterator;
  using typename Base::iterator;

  BinSearchMap() = default;
  explicit BinSearchMap(uint32_t nCapacity) : Base(nCapacity) {}

  // The first element whose key is not less than key.
  iterator LowerBound(const K& key) {
    auto* first = this->m_pData;
    uint32_t count = this->m_nSize;
    while (count > 0) {
      uint32_t half = count / 2;
      auto* middle = first + half;
      if (middle->m_Key < key) {
        first = middle + 1;
        count = count - half - 1;
      } else {
        count = half;
      }
    }
    return iterator(first);
  }
  const_iterator LowerBound(const K& key) const { return const_cast<BinSearchMap*>(this)->LowerBound(key); }

  // The element with key, else end.
  iterator Find(const K& key) {
    iterator it = LowerBound(key);
    if (it != this->end() && !(key < it.m_pData->m_Key)) return it;
    return this->end();
  }
  const_iterator Find(const K& key) const { return const_cast<BinSearchMap*>(this)->Find(key); }

  // Assigns the value when the key is present, else inserts the pair in order.
  // Returns the element, or end when memory cannot be had.
  iterator Set(const K& key, const V& value) {
    iterator it = LowerBound(key);
    if (it != this->end() && !(key < it.m_pData->m_Key)) {
      it.m_pData->m_Value = value;
      return it;
    }
    return this->Insert(it, 1, BinSearchMapKeyValue<K, V>{key, value});
  }
};
