#pragma once
// Writers of prepatch files ("PRPA" with its "PPRL" list, versions 1 and 2) and
// of resource packs ("RSPK", versions 0-2), byte by byte and independent of the
// engine's reader, for fixtures and fuzz seeds.
//
// A prepatch is laid out as its 16-byte header, the data of every record in
// order, then the list: "PPRL", R, P (version 2 only), R x 32-byte resource
// records and P x 48-byte patch records (version 2 only).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/LeIdxFixture.h"

namespace testsupport {

// One record of a prepatch and the bytes it names.
struct PrePatchItem_s {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  std::string m_Data;
  Digest16_t m_Hash{};                // resources: the digest the record claims
  Digest16_t m_FromHash{};            // patches
  Digest16_t m_ToHash{};              // patches
  std::optional<uint32_t> m_nOffset;  // written in place of the data's offset
  std::optional<uint32_t> m_nSize;    // written in place of the data's length
};

struct PrePatchFixture_s {
  uint32_t m_nMagic = 0x41505250;
  uint32_t m_nVersion = 2;
  uint32_t m_nExpiryTime = 0;
  uint32_t m_nListMagic = 0x4C525050;
  std::vector<PrePatchItem_s> m_Resources;
  std::vector<PrePatchItem_s> m_Patches;         // version 2 only
  std::optional<uint32_t> m_nListOffset;         // written in place of L
  std::optional<uint32_t> m_nDeclaredResources;  // written in place of R
  std::optional<uint32_t> m_nDeclaredPatches;    // written in place of P

  std::string Bytes() const;
};

struct ResourcePackFixture_s {
  uint32_t m_nMagic = 0x4B505352;
  uint32_t m_nVersion = 2;
  uint32_t m_nType = 0;
  std::vector<std::pair<uint32_t, std::string>> m_Members;  // instance, bytes
  std::optional<uint32_t> m_nDeclaredCount;                 // written in place of the member count

  // Lengths are u16 in versions 0 and 1 (cut to 16 bits), u32 from version 2.
  std::string Bytes() const;
};

}  // namespace testsupport
