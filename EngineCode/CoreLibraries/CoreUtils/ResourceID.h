#pragma once
// The identity of a resource: its 128-bit decryption key, then the instance and
// the type. Identities are compared and ordered on type, then instance (both
// unsigned); the key travels with the identity and never takes part in a
// comparison. A default identity is all zero and stands for no resource.

#include <cstdint>

#include "CoreString/String.h"

struct ResourceID_t {
  // The low 21 bits of a type are its base type; bit 0x200000 marks the type's alternate variant.
  static constexpr uint32_t k_nBaseTypeMask = 0x1FFFFF;
  static constexpr uint32_t k_nAlternateTypeBit = 0x200000;

  uint32_t m_anKey[4] = {0, 0, 0, 0};
  uint32_t m_nInstance = 0;
  uint32_t m_nType = 0;

  ResourceID_t() = default;
  ResourceID_t(uint32_t nType, uint32_t nInstance) : m_nInstance(nInstance), m_nType(nType) {}

  // One process-wide all-zero identity.
  static const ResourceID_t& zero() {
    static const ResourceID_t s_Zero;
    return s_Zero;
  }

  // Every byte zero again: key, instance and type.
  void Reset() { *this = ResourceID_t(); }

  uint32_t GetType() const { return m_nType; }
  // Replaces the whole type word.
  void SetType(uint32_t nType) { m_nType = nType; }
  uint32_t GetBaseType() const { return m_nType & k_nBaseTypeMask; }
  uint32_t GetInstance() const { return m_nInstance; }
  void SetInstance(uint32_t nInstance) { m_nInstance = nInstance; }

  const uint32_t (&GetDecryptionKey() const)[4] { return m_anKey; }
  void SetDecryptionKey(const uint32_t (&key)[4]) {
    for (int i = 0; i < 4; ++i) m_anKey[i] = key[i];
  }
  // An all-zero key means the identity carries none.
  bool IsKeyNull() const { return (m_anKey[0] | m_anKey[1] | m_anKey[2] | m_anKey[3]) == 0; }

  bool operator==(const ResourceID_t& o) const { return m_nType == o.m_nType && m_nInstance == o.m_nInstance; }
  bool operator!=(const ResourceID_t& o) const { return !(*this == o); }
  bool operator<(const ResourceID_t& o) const {
    return m_nType != o.m_nType ? m_nType < o.m_nType : m_nInstance < o.m_nInstance;
  }

  // "type:instance" in decimal ("%u:%u"), the form messages print.
  String ToString() const { return String::Formatted("%u:%u", m_nType, m_nInstance); }
};

static_assert(sizeof(ResourceID_t) == 24, "ResourceID_t is a 24-byte record");
