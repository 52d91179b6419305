#pragma once
// Writers of the published hash index ("RDHI", every version 2-7), its
// differences ("RDDF") and the patch index ("DIFX"), byte by byte and
// independent of the engine's reader, for fixtures and fuzz seeds.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/LeIdxFixture.h"

namespace testsupport {

struct HashEntry_s {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  uint32_t m_nSize = 0;
  uint32_t m_nAux = 0;
  Digest16_t m_Hash{};
  uint8_t m_nFlags = 0;
  uint16_t m_nLanguage = 0;   // versions 5-7
  Digest16_t m_SourceHash{};  // version 7
};

struct HashPack_s {
  uint32_t m_nType = 0;
  uint32_t m_nSize = 0;  // version 4 and later
  Digest16_t m_Hash{};
  std::vector<uint32_t> m_Instances;
};

struct HashBundle_s {
  std::string m_sName;
  uint8_t m_nMandatory = 0;
  std::vector<std::pair<uint32_t, uint32_t>> m_Members;
};

struct HashIndexFixture_s {
  uint32_t m_nVersion = 7;
  std::vector<HashEntry_s> m_Entries;          // grouped by runs of equal type, in this order
  std::vector<HashPack_s> m_Packs;             // version 3 and later
  std::vector<HashBundle_s> m_Bundles;         // version 6 and later
  std::optional<uint32_t> m_nDeclaredEntries;  // written in place of the entry count
  std::optional<uint32_t> m_nDeclaredTypes;    // written in place of the type count
  std::optional<uint32_t> m_nDeclaredPacks;    // written in place of the pack count
  std::optional<uint32_t> m_nDeclaredBundles;  // written in place of the bundle count

  std::string Bytes() const;
};

// An "RDDF" image: deletions, then groups of additions (type, records).
struct HashDiffFixture_s {
  uint32_t m_nVersion = 2;
  std::vector<std::pair<uint32_t, uint32_t>> m_Deletions;
  std::vector<HashEntry_s> m_Additions;  // grouped by runs of equal type; language and source hash unused
  std::optional<uint32_t> m_nDeclaredDeletions;
  std::optional<uint32_t> m_nDeclaredGroups;

  std::string Bytes() const;
  // Offsets of the group count and of the first group (for truncation tests).
  size_t GroupCountOffset() const { return 16 + 8 * m_Deletions.size(); }
};

struct DiffIndexRecord_s {
  Digest16_t m_From{};
  Digest16_t m_To{};
  uint32_t m_nSize = 0;
};
// A "DIFX" image; `declaredCount` is written in place of the record count.
std::string DiffIndexBytes(const std::vector<DiffIndexRecord_s>& records,
                           std::optional<uint32_t> declaredCount = std::nullopt, uint32_t version = 1);

}  // namespace testsupport
