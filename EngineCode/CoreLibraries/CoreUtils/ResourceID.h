#pragma once
// The identity of a resource: its 128-bit decryption key, then the instance and
// the type. Identities are compared on type and instance; the key travels with
// the identity and never takes part in a comparison. A default identity is all
// zero and stands for no resource.

#include <cstdint>

struct ResourceID_t {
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

  bool operator==(const ResourceID_t& o) const { return m_nType == o.m_nType && m_nInstance == o.m_nInstance; }
  bool operator!=(const ResourceID_t& o) const { return !(*this == o); }
};

static_assert(sizeof(ResourceID_t) == 24, "ResourceID_t is a 24-byte record");
